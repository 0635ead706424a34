#include "utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vesk {
namespace {

/// Parameterised rows are named by their position; their content shows in failure messages.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return "Row" + std::to_string(info.index);
}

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
    }),
    row_name<Utf8Case>);

}  // namespace
}  // namespace vesk
