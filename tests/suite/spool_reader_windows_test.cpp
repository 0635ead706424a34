// The spool reader on Windows, under Wine: every read starts this program again in the suite's
// reader mode (its main answers that first, as the suite's does) and takes its frames under the
// read's bounds of rows, time and SQLite's heap.

#include <gtest/gtest.h>

#include <string>

#include "spool_reader.hpp"
#include "spool_reader_mode.hpp"
#include "spool_test_helpers.hpp"
#include "temp_dir.hpp"

namespace suite {
namespace {

namespace fs = std::filesystem;

class SpoolReaderWindows : public testing::Test {
  protected:
    support::TempDir m_dir = support::TempDir::create("spool-reader-windows-");
    fs::path m_database = m_dir.path() / "spool.db";
};

TEST_F(SpoolReaderWindows, ReadsThePendingEventAndDescribesTheRows) {
    spool_test::run_sql(m_database,
                        spool_test::k_event_spool + "INSERT INTO messages VALUES (2, 'old', 1);");
    const SpoolRead read = read_spool_copy(m_database);
    EXPECT_EQ(read.bodies, std::vector<std::string>{std::string(spool_test::k_event)});
    EXPECT_EQ(read.row_count, 2);
    ASSERT_EQ(read.rows.size(), 2u);
    EXPECT_EQ(read.rows[0].delivery, "pending");
    EXPECT_EQ(read.rows[1].delivery, "delivered");
    EXPECT_TRUE(read.cut.empty()) << read.cut;
    EXPECT_TRUE(read.notes.empty()) << testing::PrintToString(read.notes);
}

TEST_F(SpoolReaderWindows, RowsPastTheBoundCutTheRead) {
    spool_test::run_sql(
        m_database, spool_test::k_table +
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                        "100001) INSERT INTO messages SELECT i, 'x', 0 FROM n;");
    const SpoolRead read = read_spool_copy(m_database);
    EXPECT_EQ(read.cut, "it holds more than the 100000 rows the suite reads");
    EXPECT_EQ(read.bodies.size(), k_spool_row_limit);
}

TEST_F(SpoolReaderWindows, AQueryPastTheHeapBudgetIsCut) {
    spool_test::run_sql(m_database, spool_test::k_event_spool);
    const SpoolRead read =
        read_spool_copy(m_database,
                        "SELECT max(zeroblob(50000000) || x'01', zeroblob(50000000) || x'02', "
                        "zeroblob(50000000) || x'03')");
    EXPECT_EQ(read.cut, "the query used more than the 128 MiB of memory it may use");
    EXPECT_TRUE(read.bodies.empty());
}

TEST_F(SpoolReaderWindows, ASlowCallIsStoppedAtTheTimeBudget) {
    spool_test::run_sql(m_database, spool_test::k_event_spool);
    const SpoolRead read =
        read_spool_copy(m_database, "SELECT " + std::string(spool_test::k_slow_call));
    EXPECT_EQ(read.cut, "the query ran past its 2 s budget");
    EXPECT_TRUE(read.bodies.empty());
}

// The reader mode is started with the copy's path on its command line: a directory whose name
// the ANSI code page (in which main gets its arguments) cannot carry must still reach it.
TEST_F(SpoolReaderWindows, ASpoolInADirectoryTheCodePageCannotNameIsRead) {
    const fs::path where = m_dir.path() / fs::path(std::u8string(u8"\u65e5\u672c-\u0436"));
    fs::create_directory(where);
    const fs::path database = where / "spool.db";
    spool_test::run_sql(database, spool_test::k_event_spool);
    const SpoolRead read = read_spool_copy(database);
    EXPECT_EQ(read.bodies, std::vector<std::string>{std::string(spool_test::k_event)});
    EXPECT_TRUE(read.cut.empty()) << read.cut;
    EXPECT_TRUE(read.notes.empty()) << testing::PrintToString(read.notes);
}

}  // namespace
}  // namespace suite

int main(int argc, char** argv) {
    // Started again by the reads above: a reader and nothing else.
    if (const int code = suite::run_spool_reader_mode(argc, argv); code >= 0) {
        return code;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
