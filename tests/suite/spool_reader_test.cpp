// The spool reader on its own: the bounds of its read at their edges, bounds that hold inside a
// single call of an SQL function, the copy that keeps the product's files and whatever they name
// out of SQLite's reach, and the notes a failure shows about the read. Which schemas it reads is
// spool_schema_test.cpp's.

#include "spool_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "refused_calls.hpp"
#include "report.hpp"
#include "sanitizers.hpp"
#include "spool_copy.hpp"
#include "spool_test_helpers.hpp"
#include "temp_dir.hpp"
#include "text.hpp"
#include "write_confinement.hpp"

namespace {

namespace fs = std::filesystem;
using namespace suite;
using namespace std::chrono_literals;
using spool_test::bytes_of;
using spool_test::DbCloser;
using spool_test::k_event;
using spool_test::k_event_spool;
using spool_test::k_slow_call;
using spool_test::k_table;
using spool_test::run_sql;

/// One call of max() whose three arguments, 50 MB each, are all held at once before it runs: more
/// than the heap budget, taken within a single step of SQLite's. Each is a run of zeros with one
/// byte after it, made by copying rather than by formatting: a third of the time that printf's
/// padding took, which on a loaded machine ran past the time budget before the memory ran out.
constexpr std::string_view k_hungry_call =
    "max(zeroblob(50000000) || x'01', zeroblob(50000000) || x'02', "
    "zeroblob(50000000) || x'03')";

/// A sandbox home for the agent "agent", and a directory outside it.
class SpoolReader : public testing::Test {
  protected:
    const fs::path& home() const { return m_home.path(); }
    const fs::path& outside() const { return m_outside.path(); }
    fs::path spool() const { return home() / ".zor" / "veskery" / "agent" / "spool.db"; }
    std::string spool_text() const { return spool().string(); }
    SpoolRead read() const { return pending_spool_bodies(home(), "agent"); }

  private:
    support::TempDir m_home = support::TempDir::create("fixture-home-");
    support::TempDir m_outside = support::TempDir::create("fixture-outside-");
};

// ---------------------------------------------------------------------------------------------
// The bounds of the read, at their edges

/// The product's table holding `rows` pending rows with bodies of `bytes` bytes each.
std::string table_of(std::size_t rows, std::size_t bytes) {
    return k_table + fmt::format(
                         "WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE "
                         "id < {}) INSERT INTO messages SELECT id, printf('%.*c', {}, 'x'), 0 "
                         "FROM n",
                         rows, bytes);
}

struct SpoolBoundRow {
    const char* name;
    std::string schema;
    std::size_t bodies;
    std::string cut;
};

class SpoolBounds : public SpoolReader, public testing::WithParamInterface<SpoolBoundRow> {};

TEST_P(SpoolBounds, ReadUpToTheBoundAndSayWhichOneCutTheRead) {
    run_sql(spool(), GetParam().schema);
    const SpoolRead got = read();
    if (fault_table::k_memory_sanitizer && got.cut == "the query ran past its 2 s budget") {
        // Tens of MiB of bodies through a sanitizer's allocator can take longer than the 2 s
        // budget on a loaded machine; the edges of the size bounds are judged in the builds
        // without one.
        GTEST_SKIP() << "the time budget ran out first under a sanitizer";
    }
    EXPECT_EQ(got.bodies.size(), GetParam().bodies);
    EXPECT_EQ(got.cut, GetParam().cut);
    // The cut is said in a note after the message, never in the list the message shows.
    EXPECT_EQ(shown_bodies(got), shown_list(got.bodies));
    EXPECT_EQ(spool_read_notes(got),
              got.cut.empty()
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{"the suite stopped reading the spool: " + got.cut});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolBounds,
    testing::Values(
        SpoolBoundRow{"rows_at_the_bound", table_of(k_spool_row_limit, 1), k_spool_row_limit, ""},
        SpoolBoundRow{"one_row_past", table_of(k_spool_row_limit + 1, 1), k_spool_row_limit,
                      "it holds more than the 100000 rows the suite reads"},
        SpoolBoundRow{"bodies_at_the_bound", table_of(2, k_spool_body_bytes_limit / 2), 2, ""},
        SpoolBoundRow{"bodies_one_byte_past",
                      k_table +
                          "INSERT INTO messages VALUES (1, printf('%.*c', 33554432, 'x'), 0), (2, "
                          "printf('%.*c', 33554433, 'x'), 0)",
                      1, "its bodies pass the 64 MiB the suite keeps"},
        // SQLite refuses to hand over a value past its length limit.
        SpoolBoundRow{"one_value_past_the_length_limit",
                      k_table + fmt::format("INSERT INTO messages VALUES (1, "
                                            "CAST(zeroblob({}) AS TEXT), 0)",
                                            k_spool_body_bytes_limit + 1),
                      0, "a body is longer than the 64 MiB the suite reads of one value"}),
    [](const testing::TestParamInfo<SpoolBoundRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Bounds that no SQL gets around. The cases' query meets only stored values; these run SQL of
// their own on a copy, the reader's checks passed, to reach the bounds inside one call.

class ReaderBounds : public testing::Test {
  protected:
    void SetUp() override { run_sql(m_database, k_event_spool); }

    support::TempDir m_copy = support::TempDir::create("fixture-copy-");
    fs::path m_database = m_copy.path() / "spool.db";
};

TEST_F(ReaderBounds, ASlowCallIsStoppedAtTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    const SpoolRead got = read_spool_copy(m_database, fmt::format("SELECT {}", k_slow_call));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.cut, "the query ran past its 2 s budget");
    EXPECT_TRUE(got.bodies.empty());
    // A safety net, not a measure: the call alone runs for the better part of a minute.
    EXPECT_LT(took, k_spool_query_budget + 5s);
}

TEST_F(ReaderBounds, MemoryPastTheBudgetInOneCallIsTheMemoryBound) {
    const SpoolRead got = read_spool_copy(m_database, fmt::format("SELECT {}", k_hungry_call));
    const std::string memory_bound = "the query used more than the 128 MiB of memory it may use";
    if (fault_table::k_memory_sanitizer) {
        // Memory bounds are judged without the sanitizers, as everywhere in the project: their
        // allocator makes each of these 50 MB values slow enough, on a loaded machine, for the
        // time budget to stop the call first. Either bound must still stop it.
        EXPECT_TRUE(got.cut == memory_bound || got.cut == "the query ran past its 2 s budget")
            << got.cut;
    } else {
        EXPECT_EQ(got.cut, memory_bound);
    }
    EXPECT_TRUE(got.bodies.empty());
}

TEST_F(ReaderBounds, AnErrorOfTheQueryIsNoted) {
    const SpoolRead got = read_spool_copy(m_database, "SELECT body FROM nowhere");
    EXPECT_EQ(got.notes,
              std::vector<std::string>{"the suite could not read the spool: no such table: "
                                       "nowhere"});
    EXPECT_EQ(got.cut, "");
}

// ---------------------------------------------------------------------------------------------
// The copy: the product's files are read as plain files, and SQLite sees only the suite's copy

/// Writes, beside `spool` (a database in rollback mode), the journal that a writer leaves when
/// it stops in the middle of a transaction of several databases: its header, no pages, and the
/// name of the super-journal, `super`. A connection that opens the spool plays it back, then
/// opens `super` and deletes it when no other journal still names it.
void put_hot_journal(const fs::path& spool, const fs::path& super) {
    const std::string database = bytes_of(spool);
    ASSERT_GE(database.size(), 100U);
    const auto big_endian = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    const std::string magic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    const auto page_size = static_cast<std::uint32_t>(
        (static_cast<unsigned char>(database[16]) << 8) | static_cast<unsigned char>(database[17]));
    const auto pages = static_cast<std::uint32_t>(database.size() / page_size);
    std::string journal = magic + big_endian(0) + big_endian(0) + big_endian(pages) +
                          big_endian(512) + big_endian(page_size);
    journal.resize(512, '\0');
    const std::string name = super.string();
    std::uint32_t sum = 0;
    for (const char c : name) {
        sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
    }
    journal += big_endian((std::uint32_t{1} << 30) / page_size + 1) + name +
               big_endian(static_cast<std::uint32_t>(name.size())) + big_endian(sum) + magic;
    std::ofstream(spool.string() + "-journal", std::ios::binary) << journal;
}

TEST_F(SpoolReader, AHotJournalIsNeitherPlayedBackNorFollowedToTheFileItNames) {
    run_sql(spool(), k_event_spool);
    const fs::path super = outside() / "precious";
    std::ofstream(super) << "laid out outside the sandbox\n";
    put_hot_journal(spool(), super);
    const std::string database = bytes_of(spool());
    const std::string journal = bytes_of(spool_text() + "-journal");

    const SpoolRead got = read();
    EXPECT_EQ(got.bodies, std::vector<std::string>{std::string(k_event)});
    EXPECT_EQ(spool_read_notes(got),
              std::vector<std::string>{fmt::format(
                  "a journal of {} bytes was left beside the spool ({}-journal); the suite read "
                  "the spool without playing it back",
                  journal.size(), spool_text())});
    EXPECT_EQ(bytes_of(super), "laid out outside the sandbox\n");
    EXPECT_EQ(bytes_of(spool()), database);
    EXPECT_EQ(bytes_of(spool_text() + "-journal"), journal);
}

TEST_F(SpoolReader, TheLogIsReadFromTheCopyAndNeverCheckpointedIntoTheSpool) {
    // The event only in the log, as a writer that ended without a checkpoint leaves it.
    fs::create_directories(spool().parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(spool().c_str(), &raw), SQLITE_OK);
    {
        const std::unique_ptr<sqlite3, DbCloser> db(raw);
        ASSERT_EQ(sqlite3_exec(db.get(), ("PRAGMA journal_mode = WAL;" + k_table).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        ASSERT_EQ(sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db.get(), k_event_spool.substr(k_table.size()).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    }
    const std::string database = bytes_of(spool());
    const std::string log = bytes_of(spool_text() + "-wal");
    ASSERT_FALSE(log.empty());

    EXPECT_EQ(read().bodies, std::vector<std::string>{std::string(k_event)});
    EXPECT_EQ(bytes_of(spool()), database);
    EXPECT_EQ(bytes_of(spool_text() + "-wal"), log);
}

TEST_F(SpoolReader, TheCopyIsRemovedOnceRead) {
    run_sql(spool(), k_event_spool);
    const auto temp = support::TempDir::create("fixture-tmpdir-");
    const char* before = std::getenv("TMPDIR");
    const std::string restore = before != nullptr ? before : "";
    ASSERT_EQ(::setenv("TMPDIR", temp.path().c_str(), 1), 0);
    const SpoolRead got = read();
    const bool had_tmpdir = before != nullptr;
    if (had_tmpdir) {
        ::setenv("TMPDIR", restore.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(got.bodies.size(), 1U);
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST_F(SpoolReader, NoSpoolReadsAsEmptyWithoutANote) {
    EXPECT_EQ(spool_read_notes(read()), std::vector<std::string>{});
    fs::create_directories(spool().parent_path());
    const SpoolRead got = read();
    EXPECT_TRUE(got.bodies.empty());
    EXPECT_EQ(spool_read_notes(got), std::vector<std::string>{});
}

TEST_F(SpoolReader, ASpoolOfExactlyTheCopyBoundIsCopied) {
    fs::create_directories(spool().parent_path());
    std::ofstream(spool()).close();
    fs::resize_file(spool(), k_spool_copy_limit);  // sparse: zeros, which is no database
    EXPECT_EQ(spool_read_notes(read()),
              std::vector<std::string>{"the suite could not read the spool: file is not a "
                                       "database"});
}

struct RefusalRow {
    const char* name;
    /// Lays out the spool (first argument) with what is to be refused, using the directory
    /// outside the sandbox (second).
    std::function<void(const fs::path&, const fs::path&)> lay;
    /// The refusal, with {spool} for the spool's path.
    std::string refusal;
};

class SpoolRefusals : public SpoolReader, public testing::WithParamInterface<RefusalRow> {};

TEST_P(SpoolRefusals, NotReadAndTheNoteSaysWhy) {
    fs::create_directories(spool().parent_path());
    GetParam().lay(spool(), outside());
    const SpoolRead got = read();
    EXPECT_TRUE(got.bodies.empty());
    EXPECT_EQ(spool_read_notes(got),
              std::vector<std::string>{
                  "the suite did not read the spool: " +
                  fmt::format(fmt::runtime(GetParam().refusal), fmt::arg("spool", spool_text()))});
}

void make_fifo(const fs::path& file) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

/// The spool with a pending event, and `companion` beside it made by `make`.
std::function<void(const fs::path&, const fs::path&)> with_companion(
    std::string suffix, std::function<void(const fs::path&, const fs::path&)> make) {
    return [suffix, make](const fs::path& spool, const fs::path& outside) {
        run_sql(spool, k_event_spool);
        make(spool.string() + suffix, outside);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolRefusals,
    testing::Values(
        RefusalRow{"fifo", [](const fs::path& spool, const fs::path&) { make_fifo(spool); },
                   "{spool} is a FIFO"},
        RefusalRow{"directory",
                   [](const fs::path& spool, const fs::path&) { fs::create_directory(spool); },
                   "{spool} is a directory"},
        RefusalRow{"second_link",
                   [](const fs::path& spool, const fs::path& outside) {
                       run_sql(outside / "spool.db", k_event_spool);
                       fs::create_hard_link(outside / "spool.db", spool);
                   },
                   "{spool} has 2 links, and another one may lead outside the sandbox"},
        RefusalRow{"journal_fifo", with_companion("-journal", [](auto& f, auto&) { make_fifo(f); }),
                   "{spool}-journal is a FIFO"},
        RefusalRow{"log_fifo", with_companion("-wal", [](auto& f, auto&) { make_fifo(f); }),
                   "{spool}-wal is a FIFO"},
        RefusalRow{"log_with_a_second_link",
                   with_companion("-wal",
                                  [](const fs::path& log, const fs::path& outside) {
                                      std::ofstream(outside / "log").close();
                                      fs::create_hard_link(outside / "log", log);
                                  }),
                   "{spool}-wal has 2 links, and another one may lead outside the sandbox"},
        RefusalRow{"index_directory",
                   with_companion("-shm", [](auto& f, auto&) { fs::create_directory(f); }),
                   "{spool}-shm is a directory"},
        RefusalRow{"one_byte_past_the_copy_bound",
                   [](const fs::path& spool, const fs::path&) {
                       std::ofstream(spool).close();
                       fs::resize_file(spool, k_spool_copy_limit + 1);
                   },
                   "{spool} holds 134217729 bytes, more than the 128 MiB the suite copies of a "
                   "spool"},
        RefusalRow{"past_the_copy_bound_with_its_log",
                   with_companion("-wal",
                                  [](const fs::path& log, const fs::path&) {
                                      std::ofstream(log).close();
                                      fs::resize_file(log, k_spool_copy_limit);
                                  }),
                   "{spool} and its log hold 134225920 bytes, more than the 128 MiB the suite "
                   "copies of a spool"}),
    [](const testing::TestParamInfo<RefusalRow>& row) { return std::string(row.param.name); });

TEST_F(SpoolReader, ALinkOutOfTheSandboxIsRefusedByName) {
    run_sql(outside() / "spool.db", k_event_spool);
    fs::create_directories(spool().parent_path());
    fs::create_symlink(outside() / "spool.db", spool());
    const std::vector<std::string> notes = spool_read_notes(read());
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_TRUE(notes[0].starts_with("the suite did not read the spool: " + spool_text()))
        << notes[0];
}

// ---------------------------------------------------------------------------------------------
// The notes a failure shows

TEST(Notes, EachNoteFollowsTheFailureInOrderWhileTheyLive) {
    SpoolRead read;
    read.refusal = "why it was refused";
    read.notes = {"a first note", "a second note"};
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        {
            const Notes notes(spool_read_notes(read));
            ADD_FAILURE() << NotedMessage("the case's message");
        }
        ADD_FAILURE() << NotedMessage("a later message");
    }
    ASSERT_EQ(failures.size(), 2);
    const std::string shown = failures.GetTestPartResult(0).message();
    const std::string start = "Failed\nthe case's message\nGoogle Test trace:\n";
    ASSERT_TRUE(shown.starts_with(start)) << shown;
    std::vector<std::string> lines;
    std::istringstream rest(shown.substr(start.size()));
    for (std::string line; std::getline(rest, line);) {
        lines.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"the suite did not read the spool: why it was "
                                               "refused",
                                               "a first note", "a second note"}));
    EXPECT_EQ(std::string(failures.GetTestPartResult(1).message()), "Failed\na later message");
}

// The notes are gathered when a check fails: the latest Notes first, each in its own order, and
// a note whose output the message shows itself left out.
TEST(Notes, ANoteOfWhatTheMessageShowsIsLeftOut) {
    bool shown_in_message = false;
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        const Notes earlier(
            std::vector<Notes::Note>{{"run", nullptr}, {"output", &shown_in_message}},
            std::source_location::current());
        const Notes later(std::vector<std::string>{"spool"});
        ADD_FAILURE() << NotedMessage("not shown");
        shown_in_message = true;
        ADD_FAILURE() << NotedMessage("shown");
    }
    ASSERT_EQ(failures.size(), 2);
    const auto notes_of = [](const std::string& message) {
        const std::string header = "\nGoogle Test trace:\n";
        std::vector<std::string> lines;
        std::istringstream rest(message.substr(message.find(header) + header.size()));
        for (std::string line; std::getline(rest, line);) {
            lines.push_back(line.substr(line.find(": ") + 2));
        }
        return lines;
    };
    EXPECT_EQ(notes_of(failures.GetTestPartResult(0).message()),
              (std::vector<std::string>{"spool", "run", "output"}));
    EXPECT_EQ(notes_of(failures.GetTestPartResult(1).message()),
              (std::vector<std::string>{"spool", "run"}));
}

// What a failed spool check says of the rows it did not count, row by row.
TEST(SpoolCheckNotes, SayWhyEachOfTheFirstRowsDidNotCount) {
    const auto home = support::TempDir::create("spool-notes-");
    SpoolRead read;
    read.row_count = 25;
    read.bodies = {"<vesk_pulse/>", R"(<e type="file_drop" kind="commune">)"};
    read.rows = {{"1", "delivered", "text", {}},
                 {"2", "null", "text", {}},
                 {"3", "pending", "integer", {}},
                 {"4", "pending", "text", {0, false}},
                 {"5", "pending", "text", {std::nullopt, true}},
                 {"6", "pending", "text", {1, false}}};
    const std::vector<std::string> notes = spool_check_notes(
        home.path(), "a-psyche", read, R"(type="file_drop")", R"(kind="commune")");
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[0], fmt::format("the spool {}/.zor/veskery/a-psyche/spool.db does not exist; "
                                    "the spools under {}/.zor/veskery: []",
                                    home.path().string(), home.path().string()));
    EXPECT_EQ(notes[1],
              "the spool's `messages` holds 25 rows; not counted: id 1 (delivered), id 2 (not "
              "pending: its `delivered` is NULL), id 3 (its body is not text but integer), id 4 "
              "(another event: \"<vesk_pulse/>\"), id 5 (its body is not valid UTF-8)");
    // A spool the read refused is named as not read (its own note says why); one copied, as there.
    SpoolRead refused;
    refused.refusal = "it is a FIFO";
    const auto refused_notes = spool_check_notes(home.path(), "a-psyche", refused, "t", "k");
    ASSERT_EQ(refused_notes.size(), 2U);  // why it was not read comes first
    EXPECT_EQ(refused_notes[0], "the suite did not read the spool: it is a FIFO");
    EXPECT_NE(refused_notes[1].find("spool.db was not read; "), std::string::npos);
    SpoolRead copied;
    copied.copied = true;
    EXPECT_NE(
        spool_check_notes(home.path(), "a-psyche", copied, "t", "k")[0].find("spool.db exists; "),
        std::string::npos);
    // More rows than the reader describes: the note says the rest were not looked at.
    read.rows.resize(21, read.rows.back());
    EXPECT_TRUE(spool_check_notes(home.path(), "a-psyche", read, R"(type="file_drop")",
                                  R"(kind="commune")")[1]
                    .ends_with("; rows after the first 20 not described"));
}

// The reader tells the rows of a real spool: how many, and each one's delivery and kind.
TEST(SpoolCheckNotes, TheReaderDescribesTheRowsOfTheSpool) {
    const auto dir = support::TempDir::create("spool-rows-");
    const fs::path database = dir.path() / "spool.db";
    run_sql(database,
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, body, delivered INTEGER);"
            "INSERT INTO messages VALUES (1, 'one', 1), (2, 42, 0), (3, 'three', NULL),"
            " (4, 'four', 0);");
    const SpoolRead read = read_spool_copy(database);
    ASSERT_TRUE(read.row_count.has_value());
    EXPECT_EQ(*read.row_count, 4U);
    ASSERT_EQ(read.rows.size(), 4U);
    EXPECT_EQ(read.rows[0].delivery, "delivered");
    EXPECT_EQ(read.rows[1].type, "integer");
    EXPECT_EQ(read.rows[1].delivery, "pending");
    EXPECT_FALSE(read.rows[1].body.index);  // not text: no body of its own
    EXPECT_EQ(read.rows[2].delivery, "null");
    // The pending text row is tied to its body, which the read kept.
    ASSERT_TRUE(read.rows[3].body.index.has_value());
    EXPECT_EQ(read.bodies.at(*read.rows[3].body.index), "four");
}

// ---------------------------------------------------------------------------------------------
// The reader's frames across the pipe, and what it says when it cannot start

/// The product's table holding one pending row per size in `sizes`, each body a run of its own
/// letter ('a' for the first), in that order.
std::string table_of_sizes(const std::vector<std::size_t>& sizes) {
    std::string sql = k_table;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sql += fmt::format("INSERT INTO messages VALUES ({}, printf('%.*c', {}, '{}'), 0);", i + 1,
                           sizes[i], static_cast<char>('a' + i));
    }
    return sql;
}

struct FrameSizesRow {
    const char* name;
    std::vector<std::size_t> sizes;
};

class FramesAcrossThePipe : public testing::TestWithParam<FrameSizesRow> {};

// The reader gathers small frames into writes of 64 KiB and sends a body of that size or more on
// its own: whatever it has gathered must go before it, or the suite reads a body's bytes as
// frames.
TEST_P(FramesAcrossThePipe, BodiesOfEverySizeArriveWholeAndInOrder) {
    const auto dir = support::TempDir::create("spool-frames-");
    const fs::path database = dir.path() / "spool.db";
    run_sql(database, table_of_sizes(GetParam().sizes));
    const SpoolRead got = read_spool_copy(database);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
        expected.emplace_back(GetParam().sizes[i], static_cast<char>('a' + i));
    }
    EXPECT_EQ(got.bodies, expected);
    EXPECT_EQ(got.cut, "");
    EXPECT_EQ(got.notes, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramesAcrossThePipe,
    testing::Values(
        // Two bodies of half the buffer leave 64 KiB and more gathered when the large one comes.
        FrameSizesRow{"large_body_after_two_halves", {32768, 32768, 65536}},
        FrameSizesRow{"large_body_after_a_nearly_full_buffer", {65535 - 2 * 9, 65536, 1}},
        FrameSizesRow{"bodies_at_the_buffer_size", {65536, 65536}},
        FrameSizesRow{"bodies_one_byte_short_of_it", {65535, 65535, 1}}),
    [](const testing::TestParamInfo<FrameSizesRow>& row) { return std::string(row.param.name); });

/// The product's table holding `rows` pending rows: the event but in the last, a pulse.
std::string event_rows(int rows) {
    std::string sql = k_table;
    for (int id = 1; id <= rows; ++id) {
        sql += fmt::format("INSERT INTO messages VALUES ({}, '{}', 0);", id,
                           id < rows ? k_event : "<vesk_pulse/>");
    }
    return sql;
}

// The notes describe the first 20 rows of a real spool, the last of them tied to its body, and say
// so when it holds more.
TEST(SpoolCheckNotes, RowsPastTheFirstTwentyAreSaidNotToBeDescribed) {
    const auto home = support::TempDir::create("spool-many-rows-");
    const fs::path database = home.path() / "spool.db";
    for (const int rows : {20, 21}) {
        SCOPED_TRACE(rows);
        fs::remove(database);
        run_sql(database, event_rows(rows));
        const SpoolRead read = read_spool_copy(database);
        EXPECT_EQ(read.bodies.size(), static_cast<std::size_t>(rows));
        EXPECT_EQ(read.rows.size(), static_cast<std::size_t>(rows));
        const std::vector<std::string> notes = spool_check_notes(
            home.path(), "agent", read, R"(type="file_drop")", R"(kind="commune")");
        ASSERT_EQ(notes.size(), 2U);
        EXPECT_EQ(
            notes[1],
            fmt::format("the spool's `messages` holds {} rows; not counted: id {} (another "
                        "event: \"<vesk_pulse/>\"){}",
                        rows, rows, rows > 20 ? "; rows after the first 20 not described" : ""));
    }
}

// An id is the spool's own text: one with a tab, or longer than the reader's frame, still comes
// with its row's delivery and type (the long one cut).
TEST(SpoolCheckNotes, AnIdOfAnyTextKeepsItsRowsDeliveryAndType) {
    const auto dir = support::TempDir::create("spool-odd-ids-");
    const fs::path database = dir.path() / "spool.db";
    run_sql(database, fmt::format("CREATE TABLE messages (id TEXT PRIMARY KEY, body TEXT, "
                                  "delivered INTEGER); INSERT INTO messages VALUES ('one' || "
                                  "char(9) || 'two', 'x', 1), (printf('%.*c', 5000, 'y'), '{}', 0)",
                                  k_event));
    const SpoolRead read = read_spool_copy(database);
    EXPECT_EQ(read.notes, std::vector<std::string>{});
    ASSERT_EQ(read.rows.size(), 2U);
    EXPECT_EQ(read.rows[0].id, "one\ttwo");
    EXPECT_EQ(read.rows[0].delivery, "delivered");
    EXPECT_EQ(read.rows[0].type, "text");
    // The reader's frame for a row holds 4096 bytes: its delivery and type, then what fits of
    // the id.
    EXPECT_EQ(read.rows[1].id, std::string(4096 - std::string_view("pending\ttext\t").size(), 'y'));
    EXPECT_EQ(read.rows[1].delivery, "pending");
    EXPECT_EQ(read.rows[1].type, "text");
    EXPECT_EQ(read.rows[1].body.index, std::optional<std::size_t>(0));
}

// A generated column's name is the spool's own text too: the refusal that names it is cut to
// the reader's frame and safe to show.
TEST(SpoolCheckNotes, ARefusalNamingALongColumnIsCutAndSafeToShow) {
    const auto dir = support::TempDir::create("spool-long-column-");
    const fs::path database = dir.path() / "spool.db";
    const std::string column = "\x1b[31m" + std::string(5000, 'y');
    run_sql(database, fmt::format("CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered "
                                  "INTEGER, \"{}\" GENERATED ALWAYS AS (1) VIRTUAL, body TEXT)",
                                  column));
    const SpoolRead read = read_spool_copy(database);
    const std::string start = "`messages` has a virtual generated column, `";
    EXPECT_EQ(read.refusal, start + "\\u{1b}[31m" + std::string(4096 - start.size() - 5, 'y'));
    EXPECT_EQ(read.notes, std::vector<std::string>{});
}

// A copy that SQLite cannot open (here a link, which the reader never follows) is noted with
// SQLite's reason, not as a reader that ended early.
TEST(ReaderStart, ACopyThatCannotBeOpenedIsNotedWithSqlitesReason) {
    const auto dir = support::TempDir::create("spool-unopened-");
    run_sql(dir.path() / "real.db", k_event_spool);
    fs::create_symlink(dir.path() / "real.db", dir.path() / "spool.db");
    const SpoolRead got = read_spool_copy(dir.path() / "spool.db");
    EXPECT_TRUE(got.bodies.empty());
    EXPECT_EQ(got.refusal, "");
    EXPECT_EQ(got.notes, std::vector<std::string>{
                             "the suite could not read the spool: unable to open database file"});
}

void ignore_signal(int) {}

// A signal that the suite's process takes while it waits for the reader (a profiler's timer,
// say) interrupts the wait, not the read: the read still runs to its deadline.
TEST_F(ReaderBounds, ASignalDuringTheWaitDoesNotCutTheRead) {
    struct sigaction ignoring {};
    ignoring.sa_handler = ignore_signal;  // no SA_RESTART: every wait it lands in is interrupted
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, &ignoring, &before), 0);
    const itimerval every_50_ms{{0, 50'000}, {0, 50'000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_50_ms, nullptr), 0);
    const SpoolRead got = read_spool_copy(m_database, fmt::format("SELECT {}", k_slow_call));
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(got.cut, "the query ran past its 2 s budget");
    EXPECT_EQ(got.notes, std::vector<std::string>{});
}

// A reader that ends without its last frame (here its one write is refused) is noted as such,
// with how it ended, as soon as it ends: the suite holds no end of the pipe that would keep it
// waiting for the deadline.
TEST(ReaderStart, AReaderThatEndsWithoutItsLastFrameIsNotedAtOnce) {
    const auto dir = support::TempDir::create("spool-reader-silent-");
    // The reader's only write: the frame that says SQLite cannot open the copy, which is absent.
    const auto frame_bytes =
        static_cast<std::uint32_t>(9 + std::string_view(sqlite3_errstr(SQLITE_CANTOPEN)).size());
    const support::testing::RefusedCall refused[] = {{SYS_write, EPIPE, 2, ~0U, frame_bytes}};
    const int end = support::testing::run_refusing(refused, std::chrono::seconds(30), [&] {
        const auto started = std::chrono::steady_clock::now();
        const SpoolRead got = read_spool_copy(dir.path() / "spool.db");
        const bool at_once = std::chrono::steady_clock::now() - started < k_spool_query_budget;
        const bool noted = got.notes ==
                               std::vector<std::string>{
                                   "the spool's reader ended before its last row, "
                                   "with exit code 0"} &&
                           got.cut.empty();
        return noted ? (at_once ? 0 : 2) : 1;
    });
    EXPECT_EQ(end, 0) << "1: another note or a cut, 2: the note came only at the deadline";
}

// A reader that ends without a frame after the suite's wait was interrupted: the end of the pipe
// is the end of the read, whatever error number an interrupted wait left behind.
TEST(ReaderStart, AnEndAfterAnInterruptedWaitIsStillTheEnd) {
    const auto dir = support::TempDir::create("spool-reader-interrupted-");
    const fs::path database = dir.path() / "spool.db";
    run_sql(database, k_event_spool);
    // A query that counts for a fraction of a second, then fails: its one frame, SQLite's
    // message, is the write refused below.
    const std::string query =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
        "SELECT json(CASE WHEN count(*) > 0 THEN '{' END) FROM n";
    std::string message;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        const std::unique_ptr<sqlite3, DbCloser> db(raw);
        ASSERT_NE(sqlite3_exec(db.get(), "SELECT json('{')", nullptr, nullptr, nullptr), SQLITE_OK);
        message = sqlite3_errmsg(db.get());
    }
    const auto frame_bytes = static_cast<std::uint32_t>(9 + message.size());
    const support::testing::RefusedCall refused[] = {{SYS_write, EPIPE, 2, ~0U, frame_bytes}};
    const int end = support::testing::run_refusing(refused, std::chrono::seconds(30), [&] {
        struct sigaction ignoring {};
        ignoring.sa_handler = ignore_signal;
        const itimerval every_5_ms{{0, 5'000}, {0, 5'000}};
        if (::sigaction(SIGALRM, &ignoring, nullptr) != 0 ||
            ::setitimer(ITIMER_REAL, &every_5_ms, nullptr) != 0) {
            return 3;
        }
        const SpoolRead got = read_spool_copy(database, query);
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        if (got.cut == "the query ran past its 2 s budget" && got.notes.empty()) {
            return 2;
        }
        return got.notes ==
                       std::vector<std::string>{
                           "the spool's reader ended before its last "
                           "row, with exit code 0"}
                   ? 0
                   : 1;
    });
    EXPECT_EQ(end, 0) << "1: another note, 2: the read waited for its deadline, 3: no timer";
}

// A reader killed by a signal (here the file-size limit, at its first write to the log's index
// beside the copy) is noted with the signal's name.
TEST(ReaderStart, AReaderKilledByASignalIsNotedWithItsName) {
    const auto dir = support::TempDir::create("spool-reader-killed-");
    const fs::path database = dir.path() / "spool.db";
    run_sql(database, "PRAGMA journal_mode = WAL;" + k_event_spool);
    ASSERT_FALSE(fs::exists(database.string() + "-shm"));
    const int end = support::testing::run_in_plain_child(std::chrono::seconds(30), [&] {
        const rlimit no_file_growth{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &no_file_growth) != 0) {
            return 3;
        }
        const SpoolRead got = read_spool_copy(database);
        return got.notes ==
                       std::vector<std::string>{
                           "the spool's reader ended before its last "
                           "row, with signal 25 (SIGXFSZ)"}
                   ? 0
                   : 1;
    });
    EXPECT_EQ(end, 0) << "1: another note, 3: no limit";
}

// When the suite cannot start the reader (no descriptor left for its pipe), the note says so.
TEST(ReaderStart, AReaderThatCannotBeStartedIsNoted) {
    const auto dir = support::TempDir::create("spool-reader-unstarted-");
    const fs::path database = dir.path() / "spool.db";
    run_sql(database, k_event_spool);
    // Only pipes made close-on-exec, as the suite makes its own: AddressSanitizer's runtime makes
    // plain ones to check memory, and gives up where it cannot.
    const support::testing::RefusedCall refused[] = {{SYS_pipe2, EMFILE, 1, O_CLOEXEC, O_CLOEXEC}};
    const int end = support::testing::run_refusing(refused, std::chrono::seconds(30), [&] {
        const SpoolRead got = read_spool_copy(database);
        const std::string start = "the suite could not read the spool: ";
        const bool noted = got.notes.size() == 1 && got.notes[0].starts_with(start) &&
                           got.notes[0].find(support::error_text(EMFILE)) != std::string::npos;
        return noted && got.bodies.empty() ? 0 : 1;
    });
    EXPECT_EQ(end, 0) << "1: not noted as a reader that could not start";
}

/// Whether the kernel confines writes here (Landlock), as the reader is confined.
bool writes_are_confined(const fs::path& dir) {
    return support::WriteConfinement::build({dir}).has_value();
}

// The reader may write only beside its copy: SQL that writes elsewhere fails there.
TEST_F(ReaderBounds, TheReaderWritesNowhereButBesideItsCopy) {
    const auto elsewhere = support::TempDir::create("spool-reader-elsewhere-");
    if (!writes_are_confined(elsewhere.path())) {
        GTEST_SKIP() << "this kernel confines no writes";
    }
    const fs::path escaped = elsewhere.path() / "escaped.db";
    const SpoolRead got =
        read_spool_copy(m_database, fmt::format("VACUUM INTO '{}'", escaped.string()));
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_EQ(got.notes.size(), 1U);
}

// A copy whose directory the reader cannot be confined to is not read, and the refusal says why.
TEST(ReaderStart, AReaderThatCannotBeConfinedDoesNotRead) {
    const auto dir = support::TempDir::create("spool-reader-unconfined-");
    if (!writes_are_confined(dir.path())) {
        GTEST_SKIP() << "this kernel confines no writes";
    }
    const SpoolRead got = read_spool_copy(dir.path() / "gone" / "spool.db");
    EXPECT_TRUE(got.refusal.starts_with("its reader cannot be confined to its copy: "))
        << got.refusal;
    EXPECT_EQ(got.notes, std::vector<std::string>{});
}

// A body with only one of the event's markers is another event; a pending row whose body the
// read did not reach is left to the list of bodies.
TEST(SpoolCheckNotes, ABodyWithOneMarkerIsAnotherEvent) {
    const auto home = support::TempDir::create("spool-notes-markers-");
    SpoolRead read;
    read.row_count = 3;
    read.bodies = {"only TYPE", "only KIND"};
    read.rows = {{"1", "pending", "text", {0, false}},
                 {"2", "pending", "text", {1, false}},
                 {"3", "pending", "text", {}}};
    const std::vector<std::string> notes =
        spool_check_notes(home.path(), "agent", read, "TYPE", "KIND");
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[1],
              "the spool's `messages` holds 3 rows; not counted: id 1 (another event: \"only "
              "TYPE\"), id 2 (another event: \"only KIND\")");
}

// A spool that the read found and copied is named as there in the check's notes.
TEST_F(SpoolReader, ASpoolThatWasReadIsNamedAsThere) {
    run_sql(spool(), k_event_spool);
    const std::vector<std::string> notes = spool_check_notes(home(), "agent", read(), "t", "k");
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_TRUE(notes[0].starts_with(fmt::format("the spool {} exists; ", spool_text())))
        << notes[0];
}

// ---------------------------------------------------------------------------------------------
// What the notes say of a real spool's rows, through the reader

// A pending row whose body is not valid UTF-8 keeps its place among the pending rows: the next
// one is still tied to its own body. A long body is quoted by its start.
TEST(SpoolCheckNotes, EachPendingRowOfARealSpoolKeepsItsOwnBody) {
    const auto home = support::TempDir::create("spool-notes-bodies-");
    const fs::path spool = home.path() / ".zor" / "veskery" / "agent" / "spool.db";
    const std::string long_body = std::string(119, 'a') + "bc";
    run_sql(spool, k_table + fmt::format("INSERT INTO messages VALUES (1, CAST(x'ff' AS TEXT), "
                                         "0), (2, '{}', 0), (3, 'short', 0);",
                                         long_body));
    const SpoolRead read = pending_spool_bodies(home.path(), "agent");
    EXPECT_EQ(read.bodies, (std::vector<std::string>{long_body, "short"}));
    const std::vector<std::string> notes = spool_check_notes(home.path(), "agent", read, "t", "k");
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[1],
              fmt::format("the spool's `messages` holds 3 rows; not counted: id 1 (its "
                          "body is not valid UTF-8), id 2 (another event: \"{}b\"\u2026), "
                          "id 3 (another event: \"short\")",
                          std::string(119, 'a')));
}

// A reader that cannot confine itself (here the kernel refuses the rule set it was given) reads
// nothing, and the refusal says why.
TEST(ReaderStart, AReaderThatCannotConfineItselfDoesNotRead) {
    const auto dir = support::TempDir::create("spool-reader-unrestricted-");
    if (!writes_are_confined(dir.path())) {
        GTEST_SKIP() << "this kernel confines no writes";
    }
    const fs::path database = dir.path() / "spool.db";
    run_sql(database, k_event_spool);
    const support::testing::RefusedCall refused[] = {{SYS_landlock_restrict_self, EPERM}};
    const int end = support::testing::run_refusing(refused, std::chrono::seconds(30), [&] {
        const SpoolRead got = read_spool_copy(database);
        return got.bodies.empty() && got.notes.empty() &&
                       got.refusal ==
                           "its reader could not confine itself to its copy: Operation not "
                           "permitted"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(end, 0) << "1: read, or another refusal or note";
}

// The refusal is not all: a reader that could not confine itself runs no SQL on the copy. Here
// the query would write a copy of the spool outside, which nothing refuses once the confinement
// failed.
TEST(ReaderStart, AReaderThatCannotConfineItselfRunsNoQuery) {
    const auto dir = support::TempDir::create("spool-reader-unrestricted-query-");
    if (!writes_are_confined(dir.path())) {
        GTEST_SKIP() << "this kernel confines no writes";
    }
    const auto elsewhere = support::TempDir::create("spool-reader-unrestricted-elsewhere-");
    const fs::path database = dir.path() / "spool.db";
    const fs::path escaped = elsewhere.path() / "escaped.db";
    run_sql(database, k_event_spool);
    const support::testing::RefusedCall refused[] = {{SYS_landlock_restrict_self, EPERM}};
    const int end = support::testing::run_refusing(refused, std::chrono::seconds(30), [&] {
        static_cast<void>(
            read_spool_copy(database, fmt::format("VACUUM INTO '{}'", escaped.string())));
        return 0;
    });
    EXPECT_EQ(end, 0);
    EXPECT_FALSE(fs::exists(escaped)) << "the reader ran its query unconfined";
}

}  // namespace
