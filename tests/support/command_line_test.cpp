/*
 * Compares command lines with hand-written expected text, starting no process and running no
 * parser. A table exercises quoted_argument() alone; the later tests pass whole argument lists to
 * windows_command_line(), which quotes its arguments through that function but not the program.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

struct QuotingRow {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string arg;
    std::string written;
};

class ArgumentQuoting : public ::testing::TestWithParam<QuotingRow> {};

TEST_P(ArgumentQuoting, IsWhatTheParserReadsBackAsTheArgument) {
    EXPECT_EQ(quoted_argument(GetParam().arg), GetParam().written);
}

// In backslashes_before_a_quote, two backslashes precede the quote, so 2 * 2 + 1 = 5 are written.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentQuoting,
    ::testing::Values(QuotingRow{"plain", "poll", "poll"}, QuotingRow{"help_switch", "/?", "/?"},
                      QuotingRow{"empty", "", "\"\""}, QuotingRow{"space", "a b", "\"a b\""},
                      QuotingRow{"tab", "a\tb", "\"a\tb\""},
                      QuotingRow{"quote", "say \"hi\"", R"("say \"hi\"")"},
                      QuotingRow{"lone_quote", "\"", R"("\"")"},
                      QuotingRow{"backslashes_inside_stay", R"(C:\dir\file)", R"(C:\dir\file)"},
                      QuotingRow{"trailing_backslash_in_quotes", R"(C:\my dir\)",
                                 R"("C:\my dir\\")"},
                      QuotingRow{"trailing_backslash_plain", R"(C:\dir\)", R"(C:\dir\)"},
                      QuotingRow{"backslashes_before_a_quote", R"(a\\"b)", R"("a\\\\\"b")"},
                      QuotingRow{"utf8_kept_as_bytes", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93",
                                 "\"gr\xc3\xbc\xc3\x9f \xe2\x9c\x93\""}),
    [](const ::testing::TestParamInfo<QuotingRow>& row) { return std::string(row.param.name); });

TEST(WindowsCommandLine, QuotesTheProgramAndEachArgumentSeparatedBySpaces) {
    // The empty argument must still appear as a pair of quotes, or the child would get two
    // arguments, not three.
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\vesk.exe)", {"poll", "a b", ""}),
              std::string(R"("C:\Program Files\vesk.exe" poll "a b" "")"));
}

TEST(WindowsCommandLine, ProgramWithoutArgumentsIsItsQuotedPathAlone) {
    EXPECT_EQ(windows_command_line(R"(C:\bin\vesk.exe)", {}), std::string(R"("C:\bin\vesk.exe")"));
}

TEST(WindowsCommandLine, ProgramHoldingAQuoteHasNoCommandLine) {
    // Unlike in an argument, a quote here is refused, not escaped.
    EXPECT_EQ(windows_command_line(R"(C:\a"b.exe)", {"x"}), std::nullopt);
}

}  // namespace
}  // namespace support
