// Which spools the reader reads. Every ordinary `messages` table is read, whatever else its schema
// holds: JSON and other functions in checks, defaults, indexes and stored columns, triggers,
// other tables and views beside it. What would run the spool's own SQL while `messages` is read
// (a view, a virtual table, a virtual generated column) is refused by name, and runs nothing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "spool_reader.hpp"
#include "spool_test_helpers.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace suite;
using spool_test::k_event;
using spool_test::k_event_spool;
using spool_test::k_slow_call;
using spool_test::k_table;
using spool_test::run_sql;

/// A sandbox home for the agent "agent".
class SpoolSchema : public testing::Test {
  protected:
    fs::path spool() const { return m_home.path() / ".zor" / "veskery" / "agent" / "spool.db"; }
    SpoolRead read() const { return pending_spool_bodies(m_home.path(), "agent"); }

  private:
    support::TempDir m_home = support::TempDir::create("fixture-home-");
};

// ---------------------------------------------------------------------------------------------
// Every ordinary table is read

struct CorrectRow {
    const char* name;
    /// The schema; each row's test then writes a pending event and a delivered message into it.
    std::string schema;
};

class CorrectSpool : public SpoolSchema, public testing::WithParamInterface<CorrectRow> {};

TEST_P(CorrectSpool, ItsPendingBodiesAreRead) {
    run_sql(spool(), GetParam().schema);
    run_sql(spool(), fmt::format("INSERT INTO messages (id, body, delivered) VALUES (1, '{}', 0), "
                                 "(2, 'already delivered', 1)",
                                 k_event));
    const SpoolRead got = read();
    EXPECT_EQ(got.refusal, "");
    EXPECT_EQ(got.bodies, std::vector<std::string>{std::string(k_event)});
    EXPECT_EQ(got.cut, "");
    EXPECT_EQ(got.notes, std::vector<std::string>{});
}

/// A `messages` table with a JSON column beside the three the suite reads, then `more`.
std::string with_meta(std::string_view meta_column, std::string_view more = "") {
    return fmt::format(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER, meta TEXT "
        "{}); {}",
        meta_column, more);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorrectSpool,
    testing::Values(
        CorrectRow{"check_of_json_valid", with_meta("DEFAULT '{}' CHECK (json_valid(meta))")},
        CorrectRow{"index_on_json_extract",
                   with_meta("DEFAULT '{\"kind\": \"commune\"}'",
                             "CREATE INDEX messages_kind ON messages (json_extract(meta, "
                             "'$.kind'))")},
        CorrectRow{"json_in_another_table",
                   k_table + "CREATE TABLE agents (name TEXT PRIMARY KEY, settings TEXT CHECK "
                             "(json_valid(settings))); CREATE INDEX agents_model ON agents "
                             "(json_extract(settings, '$.model'))"},
        CorrectRow{"stored_generated_column",
                   "CREATE TABLE Messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER, "
                   "size GENERATED ALWAYS AS (length(body)) STORED)"},
        CorrectRow{"stored_generated_column_of_json",
                   with_meta("DEFAULT '{\"kind\": \"commune\"}', kind TEXT GENERATED ALWAYS AS "
                             "(json_extract(meta, '$.kind')) STORED")},
        CorrectRow{"trigger_on_messages",
                   k_table + "CREATE TABLE seen (id INTEGER, entry TEXT); CREATE TRIGGER "
                             "messages_seen AFTER UPDATE OF delivered ON messages BEGIN INSERT "
                             "INTO seen VALUES (new.id, json_object('id', new.id)); END"},
        CorrectRow{"trigger_on_another_table",
                   k_table + "CREATE TABLE agents (name TEXT); CREATE TABLE log (entry TEXT); "
                             "CREATE TRIGGER agents_log AFTER INSERT ON agents BEGIN INSERT INTO "
                             "log VALUES (json_array(new.name)); END"},
        CorrectRow{"partial_index",
                   k_table + "CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0"},
        CorrectRow{"partial_index_of_json",
                   with_meta("DEFAULT '{}'",
                             "CREATE INDEX messages_json ON messages (id) WHERE delivered = 0 AND "
                             "json_valid(meta)")},
        CorrectRow{"index_of_other_functions",
                   k_table + "CREATE INDEX messages_start ON messages (substr(body, 1, 16), "
                             "lower(body), length(body))"},
        CorrectRow{"default_of_json_object", with_meta("DEFAULT (json_object('version', 1))")},
        CorrectRow{"strict_table_without_rowid",
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER) "
                   "STRICT, WITHOUT ROWID"},
        // What lies beside an ordinary table is no concern of the read.
        CorrectRow{"view_beside_the_table",
                   k_table + "CREATE VIEW kinds AS SELECT json_extract(body, '$.kind') FROM "
                             "messages"}),
    [](const testing::TestParamInfo<CorrectRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Nothing that runs the spool's SQL while `messages` is read

struct RefusedRow {
    const char* name;
    std::string schema;
    std::string refusal;
};

class RefusedSpool : public SpoolSchema, public testing::WithParamInterface<RefusedRow> {};

// Every spool of the table carries a pending event where a reader that ran its SQL would find
// it: a refused one must read as empty, cut by no bound (a slow view or column is never run).
TEST_P(RefusedSpool, IsRefusedByNameAndRunsNothing) {
    run_sql(spool(), GetParam().schema);
    const SpoolRead got = read();
    EXPECT_EQ(got.refusal, GetParam().refusal);
    EXPECT_EQ(got.bodies, std::vector<std::string>{});
    EXPECT_EQ(got.cut, "");
    EXPECT_EQ(got.notes, std::vector<std::string>{});
}

/// `sql`, then its `messages` given a root page, as a virtual table has none: a spool written
/// to pass for an ordinary table by that mark alone.
std::string with_root_page(const std::string& sql) {
    return sql +
           "; PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = (SELECT "
           "max(rootpage) FROM sqlite_schema) WHERE name = 'messages'";
}

/// An R-tree whose extra columns hold the table's three: no hidden column gives it away.
const std::string k_rtree = fmt::format(
    "CREATE VIRTUAL TABLE messages USING rtree(id, low, high, +body, +delivered); "
    "INSERT INTO messages VALUES (1, 0, 1, '{}', 0)",
    k_event);

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSpool,
    testing::Values(
        RefusedRow{"view",
                   fmt::format("CREATE VIEW messages AS SELECT 1 AS id, '{}' AS body, 0 AS "
                               "delivered",
                               k_event),
                   "`messages` is a view, not an ordinary table with stored columns"},
        RefusedRow{"view_named_in_capitals",
                   fmt::format("CREATE VIEW MESSAGES AS SELECT 1 AS id, '{}' AS body, 0 AS "
                               "delivered",
                               k_event),
                   "`MESSAGES` is a view, not an ordinary table with stored columns"},
        RefusedRow{"slow_view",
                   fmt::format("CREATE VIEW messages AS SELECT 1 AS id, '{}' || {} AS body, 0 AS "
                               "delivered",
                               k_event, k_slow_call),
                   "`messages` is a view, not an ordinary table with stored columns"},
        RefusedRow{"virtual_table",
                   fmt::format("CREATE VIRTUAL TABLE messages USING fts5(id, body, delivered); "
                               "INSERT INTO messages VALUES (1, '{}', 0)",
                               k_event),
                   "`messages` is a virtual table, not an ordinary table with stored columns"},
        RefusedRow{"virtual_table_with_a_root_page", with_root_page(k_rtree),
                   "`messages` is a virtual table, not an ordinary table with stored columns"},
        // SQLite takes any case, blanks and comments between the words that declare it.
        RefusedRow{"virtual_table_declared_in_another_hand",
                   with_root_page(k_rtree) +
                       "; UPDATE sqlite_schema SET sql = 'create /* ordinary? */ Virtual\n\t-- "
                       "no\nTABLE messages USING rtree(id, low, high, +body, +delivered)' WHERE "
                       "name = 'messages'",
                   "`messages` is a virtual table, not an ordinary table with stored columns"},
        RefusedRow{"virtual_generated_body",
                   fmt::format("CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, "
                               "body TEXT GENERATED ALWAYS AS ('{}') VIRTUAL); INSERT INTO "
                               "messages (id, delivered) VALUES (1, 0)",
                               k_event),
                   "`messages` has a virtual generated column, `body`; the suite reads only "
                   "stored columns"},
        // A generated column is virtual unless it says otherwise.
        RefusedRow{"generated_body_of_no_kind",
                   fmt::format("CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, "
                               "body AS ('{}')); INSERT INTO messages (id, delivered) VALUES (1, "
                               "0)",
                               k_event),
                   "`messages` has a virtual generated column, `body`; the suite reads only "
                   "stored columns"},
        // Added to the table once its row is in: an insert computes the column.
        RefusedRow{"slow_generated_column",
                   fmt::format("CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER); "
                               "INSERT INTO messages VALUES (1, 0); ALTER TABLE messages ADD "
                               "COLUMN body TEXT GENERATED ALWAYS AS ('{}' || {}) VIRTUAL",
                               k_event, k_slow_call),
                   "`messages` has a virtual generated column, `body`; the suite reads only "
                   "stored columns"},
        // The cases' query would not compute it; another query of the table might. Added once
        // the row is in, as above.
        RefusedRow{"virtual_column_beside_a_stored_body",
                   k_event_spool + fmt::format("ALTER TABLE messages ADD COLUMN slow GENERATED "
                                               "ALWAYS AS ({}) VIRTUAL",
                                               k_slow_call),
                   "`messages` has a virtual generated column, `slow`; the suite reads only "
                   "stored columns"}),
    [](const testing::TestParamInfo<RefusedRow>& row) { return std::string(row.param.name); });

// A view beside the table is read by no query of the cases; asked for by name, it still runs
// nothing: the reader's connection takes no view at all.
TEST(SpoolSchemaViews, AViewBesideTheTableIsNotRunEvenWhenQueried) {
    const support::TempDir copy = support::TempDir::create("fixture-copy-");
    const fs::path database = copy.path() / "spool.db";
    run_sql(database,
            k_event_spool + fmt::format("CREATE VIEW slow AS SELECT {} AS body", k_slow_call));
    const SpoolRead got = read_spool_copy(database, "SELECT body FROM slow");
    EXPECT_EQ(got.notes, std::vector<std::string>{
                             "the suite could not read the spool: access to view \"slow\" "
                             "prohibited"});
    EXPECT_EQ(got.cut, "");
    EXPECT_EQ(got.bodies, std::vector<std::string>{});
}

}  // namespace
