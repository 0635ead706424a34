// Telling a virtual table from its SQL, as SQLite's tokenizer reads it: keywords in any case, with
// blanks and both kinds of comment around them, and never a word that only starts like one.

#include "schema_sql.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs declares_virtual_table() over a table of SQL texts, one test for each row. A row pairs a
// text with the answer expected of it, and the instantiation at the end turns the row's name into
// the test's name, so a new case needs only a new row.
struct SqlRow {
    // Becomes the suffix of the test's name, so GoogleTest needs it unique in the table and made
    // of letters, digits and underscores only.
    const char* name;
    std::string sql;
    bool is_virtual;
};

class DeclaresVirtualTable : public testing::TestWithParam<SqlRow> {};

// The SQL is streamed into the failure because the test's name carries only the row's label.
TEST_P(DeclaresVirtualTable, AsSqliteReadsTheFirstTwoWords) {
    EXPECT_EQ(suite::declares_virtual_table(GetParam().sql), GetParam().is_virtual)
        << GetParam().sql;
}

// The false rows fail at different steps: in "CREATE VIRTUAL2" the byte after the seven letters is
// still a word byte, while an unclosed comment swallows the rest and leaves nothing to match.
// "CREATE VIRTUAL" ends right at the keyword, so there is no next byte to check.
INSTANTIATE_TEST_SUITE_P(
    Table, DeclaresVirtualTable,
    testing::Values(
        SqlRow{"as_sqlite_writes_it", "CREATE VIRTUAL TABLE m USING fts5(x)", true},
        SqlRow{"in_lower_case", "create virtual table m using rtree(id, a, b)", true},
        SqlRow{"in_mixed_case", "Create ViRtUaL TABLE m USING fts5(x)", true},
        SqlRow{"blanks_of_every_kind", " \t\n\f\rCREATE \t\n\f\rVIRTUAL TABLE m", true},
        SqlRow{"block_comment_between", "CREATE/* not ordinary */VIRTUAL TABLE m", true},
        SqlRow{"line_comment_between", "CREATE -- not ordinary\nVIRTUAL TABLE m", true},
        SqlRow{"comments_one_after_another", "CREATE/**/-- x\n/* y */ VIRTUAL TABLE m", true},
        SqlRow{"nothing_after_the_keyword", "CREATE VIRTUAL", true},
        SqlRow{"ordinary_table", "CREATE TABLE messages (id, body, delivered)", false},
        SqlRow{"table_named_virtual", "CREATE TABLE virtual (id)", false},
        SqlRow{"longer_word", "CREATE VIRTUALS TABLE m", false},
        SqlRow{"word_with_a_digit", "CREATE VIRTUAL2 TABLE m", false},
        SqlRow{"word_with_a_dollar", "CREATE VIRTUAL$ TABLE m", false},
        SqlRow{"word_with_a_character_past_ascii", "CREATE VIRTUAL\xc3\xa9 TABLE m", false},
        SqlRow{"words_run_together", "CREATEVIRTUAL TABLE m", false},
        SqlRow{"quoted_word", "CREATE \"VIRTUAL\" TABLE m", false},
        SqlRow{"keyword_inside_a_block_comment", "CREATE /* VIRTUAL */ TABLE m", false},
        SqlRow{"keyword_inside_a_line_comment", "CREATE -- VIRTUAL TABLE m", false},
        SqlRow{"unclosed_comment", "CREATE /* VIRTUAL TABLE m", false},
        SqlRow{"keyword_first", "VIRTUAL CREATE TABLE m", false}, SqlRow{"empty", "", false},
        SqlRow{"create_alone", "CREATE", false}),
    [](const testing::TestParamInfo<SqlRow>& row) { return std::string(row.param.name); });

}  // namespace
