#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk
