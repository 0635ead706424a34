#include "text.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::string_literals;

#define FFFD "\xEF\xBF\xBD"

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string lossy;
    bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, DecodesWithOneReplacementPerMaximalInvalidSubpart) {
    const Utf8Case& row = GetParam();
    EXPECT_EQ(lossy_utf8(row.bytes), row.lossy);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    ::testing::Values(
        Utf8Case{"empty", "", "", true}, Utf8Case{"ascii", "plain text\n", "plain text\n", true},
        Utf8Case{"nul_byte", "a\0b"s, "a\0b"s, true},
        Utf8Case{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9", true},
        Utf8Case{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC", true},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        Utf8Case{"last_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"just_below_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", true},
        // The first and the last lead byte of each range, with the lowest second byte it allows.
        Utf8Case{"first_two_byte", "\xC2\x80", "\xC2\x80", true},
        Utf8Case{"last_two_byte", "\xDF\xBF", "\xDF\xBF", true},
        Utf8Case{"first_three_byte", "\xE0\xA0\x80", "\xE0\xA0\x80", true},
        Utf8Case{"first_plain_three_byte_lead", "\xE1\x80\x80", "\xE1\x80\x80", true},
        Utf8Case{"first_four_byte", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80", true},
        Utf8Case{"first_plain_four_byte_lead", "\xF1\x80\x80\x80", "\xF1\x80\x80\x80", true},
        Utf8Case{"last_plain_four_byte_lead", "\xF3\xBF\xBF\xBF", "\xF3\xBF\xBF\xBF", true},
        Utf8Case{"replacement_itself", FFFD, FFFD, true},
        Utf8Case{"lone_continuation", "a\x80z", "a" FFFD "z", false},
        Utf8Case{"continuations_each_replaced", "\x80\xBF", FFFD FFFD, false},
        Utf8Case{"truncated_at_end", "ab\xF0\x9F\x98", "ab" FFFD, false},
        Utf8Case{"truncated_before_ascii", "\xE2\x82z", FFFD "z", false},
        Utf8Case{"truncated_before_lead", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9", false},
        Utf8Case{"overlong_two_byte", "\xC0\xAF", FFFD FFFD, false},
        Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", FFFD FFFD FFFD, false},
        Utf8Case{"last_overlong_three_byte", "\xE0\x9F\xBF", FFFD FFFD FFFD, false},
        Utf8Case{"last_overlong_four_byte", "\xF0\x8F\x80\x80", FFFD FFFD FFFD FFFD, false},
        Utf8Case{"c1_lead", "\xC1\xBF", FFFD FFFD, false},
        // Continuation bytes are 80..BF: DEL just below ends a sequence (and is kept), C0 just
        // above is no continuation, in the second place and in a later one.
        Utf8Case{"del_after_lead", "\xC3\x7F", FFFD "\x7F", false},
        Utf8Case{"c0_after_lead", "\xC3\xC0", FFFD FFFD, false},
        Utf8Case{"c0_third", "\xE2\x82\xC0", FFFD FFFD, false},
        Utf8Case{"del_third", "\xE2\x82\x7F", FFFD "\x7F", false},
        Utf8Case{"del_fourth", "\xF0\x9F\x98\x7F", FFFD "\x7F", false},
        Utf8Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD, false},
        Utf8Case{"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD, false},
        Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD, false},
        Utf8Case{"lead_f5", "\xF5\x80", FFFD FFFD, false}, Utf8Case{"byte_ff", "\xFF", FFFD, false},
        // The example the Unicode standard gives for its recommended practice.
        Utf8Case{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d", false},
        Utf8Case{"mixed", "\xC3\xA9\xFF\xE2\x82\xAC\xED\xBF\xBFok",
                 "\xC3\xA9" FFFD "\xE2\x82\xAC" FFFD FFFD FFFD "ok", false}),
    [](const ::testing::TestParamInfo<Utf8Case>& row) { return row.param.name; });

// Captured output is cut at a byte count, often inside a character, and decoded as a view of the
// capture: what lies past the view's end must not complete the character.
TEST(Utf8View, ACharacterCutByTheEndOfTheViewIsReplacedThoughTheBufferGoesOn) {
    const std::string captured = "ok \xE2\x82\xAC";  // "ok €"
    const std::string_view cut = std::string_view(captured).substr(0, captured.size() - 1);
    EXPECT_EQ(lossy_utf8(cut), "ok " FFFD);
    EXPECT_FALSE(is_valid_utf8(cut));
}

struct SafeCase {
    const char* name;
    std::string text;
    std::string safe;
    std::string quoted;
};

class TerminalSafe : public ::testing::TestWithParam<SafeCase> {};

TEST_P(TerminalSafe, EscapesControlsAndNonCharactersAndKeepsTheRest) {
    const SafeCase& row = GetParam();
    EXPECT_EQ(terminal_safe(row.text), row.safe);
    EXPECT_EQ(quoted_single_line(row.text), row.quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalSafe,
    ::testing::Values(
        SafeCase{"empty", "", "", R"("")"},
        SafeCase{"plain", "a plain /path:1", "a plain /path:1", R"("a plain /path:1")"},
        SafeCase{"newline_and_tab_kept", "a\nb\tc", "a\nb\tc", R"("a\nb\tc")"},
        SafeCase{"quotes_and_backslashes_kept", R"(say "\x1b")", R"(say "\x1b")",
                 R"("say \"\\x1b\"")"},
        // The first character is quoted like any other.
        SafeCase{"leading_quote", R"("a)", R"("a)", R"("\"a")"},
        SafeCase{"leading_newline", "\nb", "\nb", R"("\nb")"},
        SafeCase{"nul", "a\0b"s, R"(a\u{0}b)", R"("a\u{0}b")"},
        SafeCase{"escape_sequence", "\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)",
                 R"("\u{1b}[31mred\u{1b}[0m")"},
        SafeCase{"carriage_return", "over\rwrite", R"(over\u{d}write)", R"("over\u{d}write")"},
        SafeCase{"unit_separator", "\x1f", R"(\u{1f})", R"("\u{1f}")"},
        SafeCase{"space_kept", " ", " ", R"(" ")"},
        SafeCase{"delete", "\x7f", R"(\u{7f})", R"("\u{7f}")"},
        SafeCase{"tilde_kept", "~", "~", R"("~")"},
        SafeCase{"first_c1", "\xC2\x80", R"(\u{80})", R"("\u{80}")"},
        SafeCase{"csi",
                 "\xC2\x9B"
                 "2J",
                 R"(\u{9b}2J)", R"("\u{9b}2J")"},
        SafeCase{"last_c1", "\xC2\x9F", R"(\u{9f})", R"("\u{9f}")"},
        SafeCase{"no_break_space_kept", "\xC2\xA0", "\xC2\xA0", "\"\xC2\xA0\""},
        SafeCase{"e_acute_kept", "caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        SafeCase{"fffd_kept", FFFD, FFFD, "\"" FFFD "\""},
        SafeCase{"fffe", "\xEF\xBF\xBE", R"(\u{fffe})", R"("\u{fffe}")"},
        SafeCase{"ffff", "\xEF\xBF\xBF", R"(\u{ffff})", R"("\u{ffff}")"},
        SafeCase{"beyond_bmp_kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // Not UTF-8: left as it is, a lone C1 byte included; a C2 lead before it still counts.
        SafeCase{"lone_c1_byte_kept", "\x9B\xFF", "\x9B\xFF", "\"\x9B\xFF\""},
        SafeCase{"c1_after_invalid_lead", "\xE2\xC2\x85", "\xE2\\u{85}", "\"\xE2\\u{85}\""},
        SafeCase{"truncated_c1_kept", "\xC2", "\xC2", "\"\xC2\""},
        // DEL just below the C1 range: the C2 before it stays, DEL alone is escaped.
        SafeCase{"c2_before_del", "\xC2\x7F", "\xC2\\u{7f}", "\"\xC2\\u{7f}\""},
        SafeCase{"truncated_fffe_kept", "\xEF\xBF", "\xEF\xBF", "\"\xEF\xBF\""},
        SafeCase{"mixed", "\x1b]0;title\x07\n\xEF\xBF\xBF.", "\\u{1b}]0;title\\u{7}\n\\u{ffff}.",
                 R"("\u{1b}]0;title\u{7}\n\u{ffff}.")"}),
    [](const ::testing::TestParamInfo<SafeCase>& row) { return row.param.name; });

// A view may be cut inside a character, as a capture is: what lies past its end must not make
// the cut character one that is escaped.
TEST(TerminalSafeView, WhatLiesPastTheEndOfTheViewIsNeverRead) {
    for (const std::string captured : {"ok \xC2\x9B", "ok \xEF\xBF\xBF"}) {
        const std::string_view cut = std::string_view(captured).substr(0, captured.size() - 1);
        EXPECT_EQ(terminal_safe(cut), std::string(cut));
    }
    // Nor, for the quoting, a character past the end that it would escape.
    const std::string named = "ab\"";
    EXPECT_EQ(quoted_single_line(std::string_view(named).substr(0, 2)), R"("ab")");
}

}  // namespace
}  // namespace support
