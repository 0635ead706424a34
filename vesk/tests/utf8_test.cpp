#include "utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "table_rows.hpp"

namespace vesk {
namespace {

struct Utf8Case {
    std::string input;
    std::string expected;
};

void PrintTo(const Utf8Case& row, std::ostream* os) {
    *os << ::testing::PrintToString(row.input);
}

const std::string fffd = "\xEF\xBF\xBD";

class LossyUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    const Utf8Case& c = GetParam();
    const std::string out = lossy_utf8(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LossyUtf8,
    ::testing::ValuesIn(std::vector<Utf8Case>{
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
        {"a\x80z", "a" + fffd + "z"},                     // stray continuation byte
        {"a\xFFz", "a" + fffd + "z"},                     // never valid
        {"\xC0\xAF", fffd + fffd},                        // overlong '/'
        {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong, second byte out of range
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate U+D800
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82", fffd},                               // truncated at end: one maximal subpart
        {"\xE2\x82z", fffd + "z"},                        // truncated before ASCII
        {"\xF0\x9F\x98", fffd},                           // truncated 4-byte sequence
        {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},
        // The edges of every lead byte's range and of its second byte's (Unicode Table 3-7).
        {"\x7F", "\x7F"},                      // last one-byte form
        {"\xC1\xBF", fffd + fffd},             // overlong two-byte form
        {"\xC2\x80", "\xC2\x80"},              // first two-byte form
        {"\xDF\xBF", "\xDF\xBF"},              // last two-byte form
        {"\xC2\x7F", fffd + "\x7F"},           // second byte below 80
        {"\xC2\xC0", fffd + fffd},             // second byte above BF
        {"\xE0\xA0\x80", "\xE0\xA0\x80"},      // first three-byte form
        {"\xE0\x9F\xBF", fffd + fffd + fffd},  // overlong, just below it
        {"\xE1\x80\x80", "\xE1\x80\x80"},
        {"\xEC\xBF\xBF", "\xEC\xBF\xBF"},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                 // last before the surrogates
        {"\xEE\x80\x80", "\xEE\x80\x80"},                 // first after them
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},                 // last three-byte form
        {"\xE2\x82\x7F", fffd + "\x7F"},                  // third byte below 80
        {"\xE2\x82\xC0", fffd + fffd},                    // third byte above BF
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},         // first four-byte form
        {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},  // overlong, just below it
        {"\xF1\x80\x80\x80", "\xF1\x80\x80\x80"},
        {"\xF3\xBF\xBF\xBF", "\xF3\xBF\xBF\xBF"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},         // U+10FFFF, the last of all
        {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},  // never a lead byte
        {"\xF0\x9F\x98\xC0", fffd + fffd},                // fourth byte above BF
        {"\xF0\x9F\x98z", fffd + "z"},                    // one subpart of three bytes
    }),
    testing::row_position<Utf8Case>);

// The input is a view: a sequence cut by its end is invalid even when the bytes after the end
// would complete it.
TEST(LossyUtf8, SequenceCutByTheEndOfTheViewIsInvalid) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(lossy_utf8(std::string_view(euro).substr(0, 2)), fffd);
    EXPECT_FALSE(is_valid_utf8(std::string_view(euro).substr(0, 2)));
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_EQ(lossy_utf8(std::string_view(emoji).substr(0, 3)), fffd);
    // Nor is a byte past the end read as the start of one.
    const std::string cut = "a\xC3";
    EXPECT_TRUE(is_valid_utf8(std::string_view(cut).substr(0, 1)));
    EXPECT_EQ(lossy_utf8(std::string_view(cut).substr(0, 1)), "a");
}

}  // namespace
}  // namespace vesk
