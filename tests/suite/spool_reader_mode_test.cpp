// The spool reader started as the suite in its reader mode, as on a system without fork: it must
// read what the forked reader reads, keep the same bounds, and have its output taken as strictly.

#include "spool_reader_mode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "spool_test_helpers.hpp"
#include "temp_dir.hpp"

namespace suite {
namespace {

namespace fs = std::filesystem;

/// A spool to read both ways, and the query to read it with.
struct ReadBothWaysRow {
    const char* name;
    std::string sql;
    std::string query = std::string(k_pending_bodies_query);
};

// SpoolRow has no equality operator, so each row is flattened to one string that can be compared
// and that a failure prints readably. A body's index is reduced to "kept"; the bodies' own order
// is checked through SpoolRead::bodies.
std::vector<std::string> rows_of(const SpoolRead& read) {
    std::vector<std::string> rows;
    for (const SpoolRow& row : read.rows) {
        // In MixedRows, row 3 becomes "3 pending text not-utf8", as c3 28 is no valid UTF-8
        // sequence, and row 4 becomes "4 pending text kept".
        rows.push_back(row.id + " " + row.delivery + " " + row.type +
                       (row.body.index ? " kept" : "") + (row.body.not_utf8 ? " not-utf8" : ""));
    }
    return rows;
}

class ReaderMode : public testing::TestWithParam<ReadBothWaysRow> {
  protected:
    // GoogleTest builds a new fixture for each parameter, so each spool's SQL runs on a database
    // that does not exist yet.
    support::TempDir m_dir = support::TempDir::create("spool-reader-mode-");
};

TEST_P(ReaderMode, ReadsWhatTheForkedReaderReads) {
    const fs::path database = m_dir.path() / "spool.db";
    spool_test::run_sql(database, GetParam().sql);
    // Both reads take the same file and query, so a difference in their results comes from how the
    // reader was started. The forked read serves as the expected value; no row spells out its own.
    const SpoolRead forked = read_spool_copy(database, GetParam().query);
    const SpoolRead started =
        read_spool_copy_through(SUITE_PROGRAM_PATH, database, GetParam().query);
    EXPECT_EQ(started.bodies, forked.bodies);
    EXPECT_EQ(rows_of(started), rows_of(forked));
    EXPECT_EQ(started.row_count, forked.row_count);
    EXPECT_EQ(started.cut, forked.cut);
    EXPECT_EQ(started.refusal, forked.refusal);
    EXPECT_EQ(started.notes, forked.notes);
    // Neither read came back empty for want of a reader: each row reads something.
    EXPECT_TRUE(!started.bodies.empty() || !started.refusal.empty() || !started.cut.empty() ||
                !started.notes.empty() || !started.rows.empty());
}

// The rows lead to different ends of a read: bodies kept, bodies left out, a refusal, a note and a
// cut. The last asks for 200,000,000 bytes, past both the 64 MiB limit on one value (67,108,864)
// and the 128 MiB heap budget (134,217,728), and both readers must name the same bound.
INSTANTIATE_TEST_SUITE_P(
    Spools, ReaderMode,
    testing::Values(ReadBothWaysRow{"OneEvent", spool_test::k_event_spool},
                    ReadBothWaysRow{
                        "MixedRows",
                        spool_test::k_table +
                            "INSERT INTO messages VALUES (1, 'a', 1), (2, x'00ff0a0d', 0),"
                            " (3, CAST(x'c328' AS TEXT), 0), (4, 'line\nnext\r\nend', 0),"
                            " (5, 'b', NULL), (6, 42, 0);"},
                    ReadBothWaysRow{"AView",
                                    "CREATE TABLE t (id INTEGER, body TEXT, delivered INTEGER);"
                                    "CREATE VIEW messages AS SELECT * FROM t;"},
                    ReadBothWaysRow{"AnErrorOfTheQuery", spool_test::k_event_spool,
                                    "SELECT body FROM no_such_table"},
                    ReadBothWaysRow{"MemoryPastTheBudget", spool_test::k_event_spool,
                                    "SELECT printf('%.*c', 200000000, 'a')"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ReaderModeBounds, ASlowCallIsStoppedAtTheTimeBudget) {
    const support::TempDir dir = support::TempDir::create("spool-reader-mode-");
    const fs::path database = dir.path() / "spool.db";
    spool_test::run_sql(database, spool_test::k_event_spool);
    const SpoolRead read = read_spool_copy_through(
        SUITE_PROGRAM_PATH, database, "SELECT " + std::string(spool_test::k_slow_call));
    EXPECT_EQ(read.cut, "the query ran past its 2 s budget");
    // A reader killed at its deadline also ends without its last frame; the cut alone must say so,
    // with no second note of an early end.
    EXPECT_TRUE(read.notes.empty()) << testing::PrintToString(read.notes);
}

TEST(ReaderModeBounds, ArgumentsOtherThanTheReaderModesAreNotIt) {
    char program[] = "suite";
    // This must stay the same text as k_spool_reader_mode_argument: otherwise the second call
    // below would give -1 for its wrong word and no longer test the missing query.
    char mode[] = "--file-drop-suite-internal-spool-reader";
    char other[] = "--gtest_list_tests";
    char database[] = "/nonexistent/spool.db";
    char query[] = "SELECT 1";
    // Here the count is right and the word is wrong; in the next array the word is right and the
    // count is one short. Both must give -1, which tells main to go on as itself.
    char* without[] = {program, other, database, query, nullptr};
    char* short_of_one[] = {program, mode, database, nullptr};
    EXPECT_EQ(run_spool_reader_mode(4, without), -1);
    EXPECT_EQ(run_spool_reader_mode(3, short_of_one), -1);
}

// ---------------------------------------------------------------------------------------------
// What the suite makes of a reader's output that a hostile spool (or a broken reader) shaped.

std::string frame(char kind, std::string_view payload, std::uint64_t length) {
    // A frame is one byte of kind, eight bytes of length in the machine's own byte order, then the
    // payload: 9 bytes and "one" make 12. The length is passed apart from the payload so that a
    // row can announce more than it sends.
    std::string bytes(1, kind);
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(payload);
    return bytes;
}

// The honest form, whose length is the payload's real size; without a payload it gives a bare
// 9-byte frame, as for 'D'.
std::string frame(char kind, std::string_view payload = {}) {
    return frame(kind, payload, payload.size());
}

std::string hex(std::string_view bytes) {
    std::string text;
    for (const char byte : bytes) {
        text += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    }
    return text;
}

// The fields after `output` are what the suite must make of it; one left at its default must come
// back empty.
struct OutputRow {
    const char* name;
    std::string output;
    std::vector<std::string> bodies = {};
    std::string cut = {};
    std::string refusal = {};
    /// A part of the one note expected; empty for none.
    std::string note = {};
};

class ReaderOutput : public testing::TestWithParam<OutputRow> {};

TEST_P(ReaderOutput, IsTakenStrictly) {
    const OutputRow& row = GetParam();
    // The stand-in never opens it; its directory is where the reader may write.
    const support::TempDir dir = support::TempDir::create("spool-reader-mode-");
    const SpoolRead read = read_spool_copy_through(SPOOL_READER_IMPOSTOR_PATH,
                                                   dir.path() / "spool.db", hex(row.output));
    EXPECT_EQ(read.bodies, row.bodies);
    EXPECT_EQ(read.cut, row.cut);
    EXPECT_EQ(read.refusal, row.refusal);
    if (row.note.empty()) {
        EXPECT_TRUE(read.notes.empty()) << testing::PrintToString(read.notes);
    } else {
        // This must end the test on a mismatch, as the next line indexes the first note.
        ASSERT_EQ(read.notes.size(), 1u) << testing::PrintToString(read.notes);
        EXPECT_NE(read.notes[0].find(row.note), std::string::npos) << read.notes[0];
    }
}

// The exit code is 0 and the read is still noted: what counts is the missing last frame, not how
// the process ended.
const std::string k_early_end = "the spool's reader ended before its last row, with exit code 0";

// Whole frames before a bad one are kept, and a partial body is dropped: "abc" announced as 10
// bytes leaves only "one". A body announced at 65 MiB is cut on its header alone, though no byte
// of it follows. A cut or a refusal ends the read by itself, so those rows expect no early-end
// note despite having no 'D'. Once 'D' has come, later bytes change nothing.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ReaderOutput,
    testing::Values(
        OutputRow{"AWholeRead", frame('T', "one") + frame('T', "two") + frame('D'), {"one", "two"}},
        OutputRow{"Nothing", "", {}, "", "", k_early_end},
        OutputRow{
            "AFrameOfNoKind", frame('T', "one") + frame('Z', "x"), {"one"}, "", "", k_early_end},
        OutputRow{"ABodyCutShort",
                  frame('T', "one") + frame('T', "abc", 10),
                  {"one"},
                  "",
                  "",
                  k_early_end},
        OutputRow{"AHeaderCutShort", frame('T', "one") + "T\x01", {"one"}, "", "", k_early_end},
        OutputRow{"ARefusalLongerThanAMessage",
                  frame('R', "x", std::uint64_t{1} << 62),
                  {},
                  "",
                  "",
                  k_early_end},
        OutputRow{"ABodyPastTheBytesKept",
                  frame('T', "", std::uint64_t{65} << 20),
                  {},
                  "its bodies pass the 64 MiB the suite keeps"},
        OutputRow{"ARefusalWithTerminalControls", frame('R', "a\x1b[2Jb"), {}, "", "a\\u{1b}[2Jb"},
        OutputRow{"BytesAfterTheLastFrame", frame('T', "one") + frame('D') + "garbage", {"one"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace suite
