#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "errors.hpp"

namespace vesk {
namespace {

struct PrintableRow {
    const char* name;
    std::string bytes;
    std::string shown;
};

class Printable : public ::testing::TestWithParam<PrintableRow> {};

// Error messages quote names and paths with printable(): printable ASCII stays as it is, every
// other byte, and the backslash that introduces the escapes, becomes \xNN.
TEST_P(Printable, KeepsPrintableAsciiAndEscapesTheRest) {
    EXPECT_EQ(printable(GetParam().bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Printable,
    ::testing::Values(PrintableRow{"Empty", "", ""},
                      PrintableRow{"FirstAndLastPrintable", " a/Z~", " a/Z~"},
                      PrintableRow{"LastControlCharacter", "a\x1f", "a\\x1f"},
                      PrintableRow{"Delete", "\x7f", "\\x7f"},
                      PrintableRow{"FirstHighByte", "\x80", "\\x80"},
                      PrintableRow{"HighBytesOfUtf8", "caf\xc3\xa9", "caf\\xc3\\xa9"},
                      PrintableRow{"LineEndsAndNul", std::string("\n\r\0", 3), "\\x0a\\x0d\\x00"},
                      PrintableRow{"Backslash", "a\\b", "a\\x5cb"}),
    [](const ::testing::TestParamInfo<PrintableRow>& row) { return row.param.name; });

// A path in a message: its UTF-8 bytes as printable shows them, but where the backslash is the
// separator (Windows) it stays, since no name can hold one there.
TEST(PrintablePath, ShowsUtf8AndKeepsTheSeparator) {
    const std::filesystem::path path =
        std::filesystem::path(u8"dir") / std::filesystem::path(u8"Zo\u00eb.md");
    const bool backslash_separates = std::filesystem::path::preferred_separator == '\\';
    EXPECT_EQ(printable_path(path),
              backslash_separates ? "dir\\Zo\\xc3\\xab.md" : "dir/Zo\\xc3\\xab.md");
    // A backslash inside a POSIX name is escaped as ever.
    if (!backslash_separates) {
        EXPECT_EQ(printable_path("a\\b"), "a\\x5cb");
    }
}

}  // namespace
}  // namespace vesk
