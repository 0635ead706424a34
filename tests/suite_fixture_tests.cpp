// The suite's own fixtures, tested where the fault table cannot reach them: a mount inside the
// sandbox (which needs root and a mount namespace of its own), the exact edges of the bounds, and
// what the cases make of a run the runner stopped at its limit or kept only part of.

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "case_runs.hpp"
#include "containment.hpp"
#include "process_bound.hpp"
#include "product_path.hpp"
#include "product_run.hpp"
#include "refused_calls.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"
#include "sandbox_home.hpp"
#include "sandbox_walk.hpp"
#include "spool_reader.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "text.hpp"
#include "write_confinement.hpp"

namespace {

using support::error_text;

namespace fs = std::filesystem;
using namespace suite;

/// The message of the StepFailure that `read` ends with; "(no failure)" when it ends normally.
template <typename Read>
std::string step_failure_of(Read read) {
    try {
        read();
    } catch (const StepFailure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

/// Creates `file` with `bytes`, and its directory.
void put_file(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

/// Creates the spool <home>/.zor/veskery/<agent>/spool.db from `schema` (SQL statements).
void put_spool(const fs::path& home, std::string_view agent, const std::string& schema) {
    const fs::path file = home / ".zor" / "veskery" / std::string(agent) / "spool.db";
    fs::create_directories(file.parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, DbCloser> db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

constexpr std::string_view k_event_spool =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
    R"(INSERT INTO messages VALUES (1, '<vesk_event type="file_drop" kind="commune">x</vesk_event>', 0);)";

// ---------------------------------------------------------------------------------------------
// Mounts inside the sandbox

/// A sandbox home and a directory outside it, in a mount namespace of this process's own in
/// which mounts do not propagate: a bind mount made here is seen by nothing else, and is undone
/// before either directory is removed.
class MountInSandbox : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a bind mount needs root";
        }
        if (m_isolation_error != 0) {
            GTEST_SKIP() << "no mount namespace of our own: " << error_text(m_isolation_error);
        }
    }

    void TearDown() override {
        for (auto mounted = m_mounts.rbegin(); mounted != m_mounts.rend(); ++mounted) {
            EXPECT_EQ(::umount2(mounted->c_str(), MNT_DETACH), 0)
                << *mounted << ": " << error_text(errno);
        }
    }

    /// Bind-mounts `from` onto `onto`, both existing.
    void bind(const fs::path& from, const fs::path& onto) {
        ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
            << error_text(errno);
        m_mounts.push_back(onto);
        // What makes mount ids necessary: a bind mount of the same file system keeps st_dev.
        struct stat inside {};
        struct stat mounted {};
        ASSERT_EQ(::stat(onto.parent_path().c_str(), &inside), 0);
        ASSERT_EQ(::stat(onto.c_str(), &mounted), 0);
        ASSERT_EQ(inside.st_dev, mounted.st_dev);
    }

    /// Entered before the directories are made (see enter_own_mount_namespace).
    int m_isolation_error = support::testing::enter_own_mount_namespace();
    support::TempDir m_home = support::TempDir::create("fixture-home-");
    support::TempDir m_outside = support::TempDir::create("fixture-outside-");
    const fs::path& home() const { return m_home.path(); }

  private:
    std::vector<fs::path> m_mounts;
};

TEST_F(MountInSandbox, ContextReachedThroughAMountedDirectoryIsNotRead) {
    const fs::path context = live_context_path(home(), "agent");
    put_file(m_outside.path() / "tracked" / "agents" / "agent" / "live_context.md",
             "## Pending Commune (written now)\n");
    const fs::path mount_point = home() / ".zor" / "psyches";
    fs::create_directories(mount_point);
    bind(m_outside.path(), mount_point);
    ASSERT_TRUE(path_exists(context));

    EXPECT_EQ(step_failure_of([&] { read_utf8_file(home(), context); }),
              fmt::format("cannot read {}: {} is on another mount than the sandbox home; the "
                          "suite reads nothing across a mount",
                          context.string(), mount_point.string()));
    EXPECT_TRUE(list_dir(home(), mount_point / "tracked").entries.empty());
}

TEST_F(MountInSandbox, ContextFileMountedOverTheOneInsideIsNotRead) {
    const fs::path context = live_context_path(home(), "agent");
    put_file(context, "inside\n");
    put_file(m_outside.path() / "live_context.md", "outside\n");
    bind(m_outside.path() / "live_context.md", context);

    EXPECT_EQ(step_failure_of([&] { read_utf8_file(home(), context); }),
              fmt::format("cannot read {}: {} is on another mount than the sandbox home; the "
                          "suite reads nothing across a mount",
                          context.string(), context.string()));
}

TEST_F(MountInSandbox, ContextReachedThroughALinkToAMountIsNotRead) {
    const fs::path context = live_context_path(home(), "agent");
    put_file(m_outside.path() / "tracked" / "agents" / "agent" / "live_context.md",
             "## Pending Commune (written now)\n");
    const fs::path mount_point = home() / "mounted";
    fs::create_directories(mount_point);
    bind(m_outside.path(), mount_point);
    fs::create_directories(home() / ".zor");
    fs::create_directory_symlink("../mounted", home() / ".zor" / "psyches");

    EXPECT_EQ(step_failure_of([&] { read_utf8_file(home(), context); }),
              fmt::format("cannot read {}: {} is on another mount than the sandbox home; the "
                          "suite reads nothing across a mount (reached through the symbolic link "
                          "{}/.zor/psyches to \"../mounted\")",
                          context.string(), mount_point.string(), home().string()));
}

TEST_F(MountInSandbox, SpoolReachedThroughAMountedDirectoryIsNotRead) {
    put_spool(m_outside.path(), "agent-psyche", std::string(k_event_spool));
    // Read in its own place, the spool holds the event.
    ASSERT_EQ(pending_spool_bodies(m_outside.path(), "agent-psyche").bodies.size(), 1U);

    const fs::path mount_point = home() / ".zor";
    fs::create_directories(mount_point);
    bind(m_outside.path() / ".zor", mount_point);
    const SpoolRead read = pending_spool_bodies(home(), "agent-psyche");
    EXPECT_TRUE(read.bodies.empty());
    EXPECT_EQ(read.cut, "");
    EXPECT_EQ(spool_read_notes(read),
              std::vector<std::string>{fmt::format(
                  "the suite did not read the spool: {} is on another mount than the sandbox "
                  "home; the suite reads nothing across a mount",
                  mount_point.string())});
}

// ---------------------------------------------------------------------------------------------
// The walk from the sandbox home

// Every product runs confined to its sandbox and with its files capped, so that an endless
// write ends at the cap (CommandFileSize shows the cap at work) rather than on a full disk, and
// its processes bounded, so that a fork bomb gets EAGAIN (CommandProcessBound shows it).
TEST(ProductCommand, ConfinesWritesToTheHomeAndCapsEveryFile) {
    const fs::path home = "/nowhere/home";
    const support::Command command = product_command(home);
    EXPECT_EQ(command.writable_dirs(), std::vector<fs::path>{home});
    EXPECT_EQ(command.file_size_limit(), k_product_file_size_limit);
    // Far above any file the suite reads (128 MiB of spool at the most), far below a disk.
    EXPECT_GE(k_product_file_size_limit, std::uint64_t{512} << 20);
    EXPECT_LE(k_product_file_size_limit, std::uint64_t{4} << 30);
    EXPECT_EQ(command.process_headroom(), support::k_product_process_headroom);
}

TEST(SandboxWalk, RefusesAPathThatLeavesTheHome) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path outside = home.path() / ".." / "elsewhere";
    EXPECT_EQ(step_failure_of([&] { read_utf8_file(home.path(), outside); }),
              fmt::format("cannot read {}: not inside the sandbox home {}", outside.string(),
                          home.path().string()));
}

TEST(SandboxWalk, RefusesALinkOutOfTheHomeInAnyDirectoryOnTheWay) {
    const auto home = support::TempDir::create("fixture-home-");
    const auto outside = support::TempDir::create("fixture-outside-");
    put_file(outside.path() / "agents" / "agent" / "live_context.md", "outside\n");
    fs::create_directories(home.path() / ".zor" / "psyches");
    fs::create_directory_symlink(outside.path(), home.path() / ".zor" / "psyches" / "tracked");
    const fs::path context = live_context_path(home.path(), "agent");

    EXPECT_EQ(step_failure_of([&] { read_utf8_file(home.path(), context); }),
              fmt::format("cannot read {}: {}/.zor/psyches/tracked is a symbolic link to \"{}\", "
                          "which leads out of the sandbox home; the suite reads nothing outside it",
                          context.string(), home.path().string(), outside.path().string()));
    EXPECT_TRUE(
        list_dir(home.path(), home.path() / ".zor" / "psyches" / "tracked").entries.empty());
}

TEST(SandboxWalk, ReadsThroughALinkThatStaysInsideTheHome) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path kept = home.path() / "kept-elsewhere";
    put_file(kept / "psyches" / "tracked" / "agents" / "agent" / "live_context.md", "inside\n");
    put_spool(kept.parent_path() / "kept-elsewhere-spool", "agent-psyche",
              std::string(k_event_spool));
    fs::create_directory_symlink("kept-elsewhere", home.path() / ".zor");
    // The spool itself is a link of its own, absolute, to another place in the home.
    fs::create_directories(kept / "veskery" / "agent-psyche");
    fs::create_symlink(
        home.path() / "kept-elsewhere-spool" / ".zor" / "veskery" / "agent-psyche" / "spool.db",
        kept / "veskery" / "agent-psyche" / "spool.db");

    EXPECT_EQ(read_utf8_file(home.path(), live_context_path(home.path(), "agent")), "inside\n");
    std::vector<std::string> listed = list_dir(home.path(), home.path() / ".zor").entries;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{(home.path() / ".zor" / "psyches").string(),
                                                (home.path() / ".zor" / "veskery").string()}));
    EXPECT_EQ(pending_spool_bodies(home.path(), "agent-psyche").bodies.size(), 1U);
}

TEST(SandboxWalk, ReadsAFileOfExactlyTheBound) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path context = live_context_path(home.path(), "agent");
    put_file(context, "");
    fs::resize_file(context, k_context_read_limit);  // sparse: zeros, which are valid UTF-8
    EXPECT_EQ(read_utf8_file(home.path(), context).size(), k_context_read_limit);
}

// ---------------------------------------------------------------------------------------------
// What a message shows of a text

struct CutRow {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t cut;
};

class CutAtCharacter : public testing::TestWithParam<CutRow> {};

TEST_P(CutAtCharacter, NeverSplitsACharacter) {
    EXPECT_EQ(cut_at_character(GetParam().text, GetParam().limit), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutAtCharacter,
    testing::Values(CutRow{"shorter_than_the_bound", "abc", 4, 3},
                    CutRow{"exactly_the_bound", "abcd", 4, 4},
                    CutRow{"ascii_past_the_bound", "abcde", 4, 4},
                    CutRow{"two_bytes_across", "abc\xC3\xA9", 4, 3},
                    CutRow{"two_bytes_ending_at", "ab\xC3\xA9z", 4, 4},
                    CutRow{"three_bytes_across", "ab\xE2\x80\xA6", 4, 2},
                    CutRow{"four_bytes_across", "a\xF0\x9F\x98\x80", 4, 1},
                    CutRow{"four_bytes_at_start", "\xF0\x9F\x98\x80", 2, 0},
                    // Not UTF-8 (a file name may be anything): at most three bytes back.
                    CutRow{"continuation_bytes_only", "\x80\x80\x80\x80\x80\x80", 5, 2},
                    CutRow{"continuation_bytes_from_the_start", "\x80\x80", 1, 0}),
    [](const testing::TestParamInfo<CutRow>& row) { return std::string(row.param.name); });

TEST(CutAtCharacter, LooksAtNoByteAfterTheText) {
    // A text of exactly the bound, followed in memory by what would continue its last character.
    const std::string buffer = "ab\xC3\xA9";
    EXPECT_EQ(cut_at_character(std::string_view(buffer).substr(0, 3), 3), 3U);
}

TEST(ShownText, ATextWithinTheBoundIsShownWholeAndUnchanged) {
    const std::string text(k_shown_text_limit, 'x');
    EXPECT_EQ(shown(text), text);
    EXPECT_EQ(shown_quoted(text), quote_escaped(text));
    EXPECT_EQ(shown_list({text}), quote_escaped_list({text}));
}

TEST(ShownText, ProductTextIsShownTerminalSafe) {
    const std::string hostile = "a\x1b[2J\x7f\xc2\x9b\xef\xbf\xbe\n";
    EXPECT_EQ(shown(hostile), "a\\u{1b}[2J\\u{7f}\\u{9b}\\u{fffe}\n");
    // The quoted forms escape every such character already.
    for (const std::string& quoted : {shown_quoted(hostile), shown_list({hostile}),
                                      shown_listing(Listing{{hostile}, false, {}})}) {
        EXPECT_EQ(support::terminal_safe(quoted), quoted);
    }
}

TEST(ShownText, QuotedTextEscapesQuotesBackslashesControlsAndNonCharactersOnly) {
    // A soft hyphen and a zero-width space are ordinary characters and stay as they are; a byte
    // that is not UTF-8 is shown as U+FFFD.
    EXPECT_EQ(quote_escaped("a\"b\\c\nd\te\x1b\r\xc2\xad\xe2\x80\x8b\xef\xbf\xbe\xff"),
              std::string(R"("a\"b\\c\nd\te\u{1b}\u{d})") + "\xc2\xad\xe2\x80\x8b" + R"(\u{fffe})" +
                  "\xef\xbf\xbd\"");
    EXPECT_EQ(quote_escaped_list({"x", "\"y\""}), R"(["x", "\"y\""])");
    EXPECT_EQ(quote_escaped_list({}), "[]");
}

// The message shows the contract's list alone; why the suite did not list the directory goes
// into the notes after it.
TEST(Listing, ADirectoryTheSuiteMayNotListSaysWhyInANoteAndAMissingOneDoesNot) {
    const auto home = support::TempDir::create("fixture-home-");
    const auto outside = support::TempDir::create("fixture-outside-");
    fs::create_directories(outside.path() / "zor" / "psyches");
    const fs::path zor = home.path() / ".zor";
    fs::create_directory_symlink(outside.path() / "zor", zor);
    const Listing through_link = list_dir(home.path(), zor);
    EXPECT_TRUE(through_link.entries.empty());
    const std::string why_link = fmt::format(
        "{}/.zor is a symbolic link to \"{}/zor\", which leads out of the sandbox "
        "home; the suite reads nothing outside it",
        home.path().string(), outside.path().string());
    EXPECT_EQ(shown_listing(through_link), "[]");
    EXPECT_EQ(listing_notes(zor, through_link),
              std::vector<std::string>{
                  fmt::format("the suite did not list {}: {}", zor.string(), why_link)});
    EXPECT_EQ(noted_listing(through_link),
              fmt::format("[] (the suite did not list it: {})", why_link));

    const fs::path file = home.path() / "file";
    put_file(file, "x");
    const Listing of_file = list_dir(home.path(), file);
    EXPECT_EQ(shown_listing(of_file), "[]");
    EXPECT_EQ(listing_notes(file, of_file),
              std::vector<std::string>{
                  fmt::format("the suite did not list {}: {} is not a directory (a regular file)",
                              file.string(), file.string())});
    const Listing missing = list_dir(home.path(), home.path() / "missing" / "deeper");
    EXPECT_EQ(shown_listing(missing), "[]");
    EXPECT_TRUE(listing_notes(home.path() / "missing", missing).empty());
}

TEST(RunNote, NamesTheProgramItsArgumentsItsDirectoryAndTheVariablesTheSuiteSet) {
    const support::Invocation plain{"/opt/vesk/bin/vesk",
                                    {"poll", "a-1", "listen", "--timeout", "800"},
                                    "/tmp/home/work",
                                    {{"HOME", "/tmp/home"}, {"ZOR_TRAMPOLINE_GUARD", "1"}}};
    EXPECT_EQ(run_note(plain),
              "vesk ran as: /opt/vesk/bin/vesk poll a-1 listen --timeout 800 in /tmp/home/work, "
              "with HOME=/tmp/home ZOR_TRAMPOLINE_GUARD=1");
    // A word that holds a space, a quote, a control or nothing at all is quoted and escaped, so
    // the note stays one line whose words can be told apart.
    const support::Invocation odd{"/opt/my vesk", {"", "a\"b", "x\x1b"}, "", {{"TMPDIR", "/t t"}}};
    EXPECT_EQ(run_note(odd),
              R"(vesk ran as: "/opt/my vesk" "" "a\"b" "x\u{1b}", with "TMPDIR=/t t")");
}

TEST(OutputNote, ShowsTheStreamBoundedOrSaysItIsEmpty) {
    EXPECT_EQ(output_note("standard output", "", 0), "vesk's standard output: (empty)");
    EXPECT_EQ(output_note("standard error", "oops\n", 0), "vesk's standard error:\noops\n");
    EXPECT_EQ(output_note("standard error", "", 5),
              "vesk's standard error:\n\u2026 [5 more bytes the suite did not keep]");
    const std::string flood(k_shown_text_limit + 3, 'f');
    EXPECT_EQ(output_note("standard output", flood, 0), "vesk's standard output:\n" + shown(flood));
}

TEST(ContextFileNotes, SayWhatIsThereItsSizeAndFirstLinesAndWhatLiesBeside) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path context = live_context_path(home.path(), "agent");
    const std::string dir = context.parent_path().string();
    EXPECT_EQ(context_file_notes(home.path(), context),
              (std::vector<std::string>{
                  fmt::format("the context file {} does not exist", context.string()),
                  fmt::format("{} holds: []", dir)}));

    put_file(context, "one\ntwo\x1b\nthree\nfour\nfive\nsix\n");
    put_file(context.parent_path() / "other.md", "x");
    const auto notes = context_file_notes(home.path(), context);
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[0], fmt::format("the context file {} holds 29 bytes; its first lines:\none\n"
                                    "two\\u{{1b}}\nthree\nfour\nfive\n",
                                    context.string()));
    EXPECT_TRUE(notes[1].starts_with(dir + " holds: [")) << notes[1];
    EXPECT_NE(notes[1].find("other.md"), std::string::npos) << notes[1];

    fs::remove(context);
    ASSERT_EQ(::mkfifo(context.c_str(), 0600), 0);
    EXPECT_EQ(context_file_notes(home.path(), context)[0],
              fmt::format("the context file {} is a FIFO", context.string()));
}

// An output cut for a message keeps its start and its end, where a product's error usually
// stands, and counts what lies between.
struct ShownOutputRow {
    const char* name;
    std::string text;
    std::uint64_t not_kept;
    std::string shown;
};

class ShownOutput : public testing::TestWithParam<ShownOutputRow> {};

TEST_P(ShownOutput, ShowsTheStartAndTheEndOfAnOutputPastTheBound) {
    EXPECT_EQ(shown(GetParam().text, GetParam().not_kept), GetParam().shown);
}

const std::string k_start(k_shown_end_bytes, 'a');
const std::string k_end(k_shown_end_bytes, 'z');
const std::string k_e_acute = "\xC3\xA9";

INSTANTIATE_TEST_SUITE_P(
    Table, ShownOutput,
    testing::Values(
        ShownOutputRow{"at_the_bound_whole", k_start + k_end, 0, k_start + k_end},
        ShownOutputRow{"one_byte_past", k_start + "M" + k_end, 0,
                       k_start + between_note(1) + k_end},
        // Neither end splits a character: the start ends before it, the end begins after it.
        ShownOutputRow{"character_across_the_start", k_start.substr(1) + k_e_acute + "mm" + k_end,
                       0, k_start.substr(1) + between_note(4) + k_end},
        ShownOutputRow{"character_across_the_end", k_start + "mm" + k_e_acute + k_end.substr(1), 0,
                       k_start + between_note(4) + k_end.substr(1)},
        // Cut first, so that the bound counts the text's own bytes, then escaped.
        ShownOutputRow{"control_at_the_end", k_start + "mm" + "\x1b" + k_end.substr(1), 0,
                       k_start + between_note(2) + "\\u{1b}" + k_end.substr(1)},
        ShownOutputRow{"control_in_the_part_between", k_start + "\x1b" + k_end, 0,
                       k_start + between_note(1) + k_end},
        // The end shown is the end of what the runner kept: the rest is counted after it.
        ShownOutputRow{"not_kept_within_the_bound", "abc", 7,
                       "abc\u2026 [7 more bytes the suite did not keep]"},
        ShownOutputRow{
            "not_kept_past_the_bound", k_start + "mmm" + k_end, 1000,
            k_start + between_note(3) + k_end + "\u2026 [1000 more bytes the suite did not keep]"}),
    [](const testing::TestParamInfo<ShownOutputRow>& row) { return std::string(row.param.name); });

struct EndRow {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t start;
};

class EndAtCharacter : public testing::TestWithParam<EndRow> {};

TEST_P(EndAtCharacter, NeverSplitsACharacter) {
    EXPECT_EQ(end_at_character(GetParam().text, GetParam().limit), GetParam().start);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndAtCharacter,
    testing::Values(EndRow{"shorter_than_the_bound", "abc", 4, 0},
                    EndRow{"exactly_the_bound", "abcd", 4, 0},
                    EndRow{"ascii_past_the_bound", "abcde", 4, 1},
                    EndRow{"two_bytes_across",
                           "\xC3\xA9"
                           "abc",
                           4, 2},
                    EndRow{"two_bytes_starting_at",
                           "z\xC3\xA9"
                           "ab",
                           4, 1},
                    EndRow{"three_bytes_across",
                           "\xE2\x80\xA6"
                           "ab",
                           4, 3},
                    EndRow{"four_bytes_across",
                           "\xF0\x9F\x98\x80"
                           "a",
                           4, 4},
                    // Not UTF-8: at most three bytes ahead.
                    EndRow{"continuation_bytes_only", "\x80\x80\x80\x80\x80\x80", 5, 4}),
    [](const testing::TestParamInfo<EndRow>& row) { return std::string(row.param.name); });

TEST(ShownText, AListThatFillsTheBoundLeavesTheNextEntryOutWhole) {
    const std::string half(k_shown_text_limit / 2, 'x');
    EXPECT_EQ(shown_list({half, half, "next", "last"}),
              quote_escaped_list({half, half}) + "\u2026 [8 more bytes not shown]");
}

// ---------------------------------------------------------------------------------------------
// What the cases make of how the runner ended or kept a run

TEST(NoExitCode, SaysTheLimitOrTheSignal) {
    support::RunOutcome outcome;
    outcome.exit_code = 0;
    EXPECT_EQ(why_no_exit_code(outcome, k_listener_time_limit), std::nullopt);

    outcome.exit_code.reset();
    outcome.term_signal = SIGTERM;
    EXPECT_EQ(why_no_exit_code(outcome, k_listener_time_limit),
              "vesk was ended by signal 15 (SIGTERM)");

    // The runner kills a product at its limit with a signal; the limit is what explains it.
    outcome.term_signal = SIGKILL;
    outcome.hit_time_limit = true;
    EXPECT_EQ(why_no_exit_code(outcome, k_download_time_limit),
              "vesk was killed at the 10 s limit");
}

// A crash ends a process by a signal here, which why_no_exit_code() names: an exit code, even
// the one Windows gives an access violation, is the product's own choice and no crash.
TEST(NoExitCode, AnExitCodeIsNoCrashWhereCrashesAreSignals) {
    support::RunOutcome outcome;
    for (const std::int32_t code : {0, 1, -1, static_cast<std::int32_t>(0xC0000005u)}) {
        outcome.exit_code = code;
        EXPECT_EQ(crash_of(outcome), std::nullopt) << code;
    }
    outcome.exit_code.reset();
    outcome.term_signal = SIGSEGV;
    EXPECT_EQ(crash_of(outcome), std::nullopt);
}

// A SIGKILL the runner did not send, while the out-of-memory killer's count rose, is named as
// the kernel's doing; the exit code stays none, and the time limit still explains its own kill.
TEST(NoExitCode, SaysWhenTheOutOfMemoryKillerEndedTheProduct) {
    support::RunOutcome outcome;
    outcome.term_signal = SIGKILL;
    EXPECT_EQ(why_no_exit_code(outcome, k_listener_time_limit),
              "vesk was ended by signal 9 (SIGKILL)");
    outcome.memory_kill = support::MemoryKill::yes;
    EXPECT_EQ(why_no_exit_code(outcome, k_listener_time_limit),
              "vesk was ended by signal 9 (SIGKILL): the kernel's out-of-memory killer ended it "
              "(the count of such kills in the suite's cgroup rose during the run)");
    outcome.memory_kill = support::MemoryKill::probably;
    EXPECT_EQ(why_no_exit_code(outcome, k_listener_time_limit),
              "vesk was ended by signal 9 (SIGKILL): probably the kernel's out-of-memory killer "
              "ended it (the system's count of such kills rose during the run; another process "
              "may have been the one killed)");
    outcome.hit_time_limit = true;
    EXPECT_EQ(why_no_exit_code(outcome, k_listener_time_limit),
              "vesk was killed at the 15 s limit");
}

// A product whose tree hit its pids cgroup's bound is told so in the notes, after why it has no
// exit code and before how it was run: a refused fork is what may have made it fail.
TEST(ProcessBoundNote, NamesTheBoundAndTheRefusedForks) {
    support::RunOutcome outcome;
    outcome.pids_bound = 256;
    EXPECT_EQ(process_bound_note(outcome), std::nullopt);
    outcome.forks_refused_at_bound = 3;
    const std::string said =
        "vesk reached its bound of 256 processes: 3 of its forks were refused with EAGAIN (the "
        "count of its pids cgroup)";
    EXPECT_EQ(process_bound_note(outcome), said);
    outcome.term_signal = SIGKILL;
    outcome.hit_time_limit = true;
    const std::vector<RunNote> notes = run_notes_of(outcome, k_listener_time_limit);
    ASSERT_GE(notes.size(), 3U);
    EXPECT_EQ(notes[0].text, "vesk was killed at the 15 s limit");
    EXPECT_EQ(notes[1].text, said);
    EXPECT_TRUE(notes[2].text.starts_with("vesk ran as: ")) << notes[2].text;
}

TEST(JudgedStreams, AStreamNotKeptWholeCannotBeJudged) {
    support::RunOutcome outcome;
    outcome.stdout_bytes = "abc";
    outcome.stderr_bytes = "whole";
    outcome.stdout_dropped = 5;
    EXPECT_FALSE(kept_whole(outcome, Output::standard_output));
    EXPECT_TRUE(kept_whole(outcome, Output::standard_error));
    EXPECT_EQ(cannot_judge(outcome, Output::standard_output),
              "cannot judge standard output: the product wrote 8 bytes, more than the 64 MiB the "
              "suite keeps (5 bytes not kept)");
}

// The spool's log is read with it, so it is held to the spool's own mount: a log mounted beside
// the spool (from outside the sandbox) leaves the spool unread rather than read without it.
TEST_F(MountInSandbox, SpoolLogMountedBesideTheSpoolIsNotRead) {
    put_spool(home(), "agent", std::string(k_event_spool));
    const fs::path spool = home() / ".zor" / "veskery" / "agent" / "spool.db";
    const fs::path log = spool.string() + "-wal";
    put_file(m_outside.path() / "log", "");
    put_file(log, "");
    bind(m_outside.path() / "log", log);
    const SpoolRead read = pending_spool_bodies(home(), "agent");
    EXPECT_TRUE(read.bodies.empty());
    EXPECT_EQ(spool_read_notes(read),
              std::vector<std::string>{fmt::format(
                  "the suite did not read the spool: {} is on another mount than the spool; the "
                  "suite reads nothing across a mount",
                  log.string())});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the cases find in an output, and a list cut at its bound

TEST(ShownText, TheEntryThatCrossesTheBoundShowsItsStartEvenOneByteOfIt) {
    const std::string fill(k_shown_text_limit - 1, 'x');
    EXPECT_EQ(shown_list({fill, "abc", "next"}),
              quote_escaped_list({fill, "a"}) + left_out_note(2 + 4));
    const ShownEntries fit = fit_entries({fill, "abc", "next"});
    EXPECT_EQ(fit.entries, (std::vector<std::string>{fill, "a"}));
    EXPECT_EQ(fit.left_out, 6U);
    EXPECT_TRUE(fit.cut);
}

struct StatusRow {
    const char* name;
    std::string_view text;
    std::string_view status;
    bool found;
};

void PrintTo(const StatusRow& row, std::ostream* out) {
    *out << row.name;
}

class ContainsStatus : public testing::TestWithParam<StatusRow> {};

TEST_P(ContainsStatus, FindsOnlyAWholeStatus) {
    EXPECT_EQ(contains_status(GetParam().text, GetParam().status), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContainsStatus,
    testing::Values(
        StatusRow{"at_the_end", "note\nSTALE:a-1", "STALE:a-1", true},
        StatusRow{"before_a_newline", "STALE:a-1\nmore", "STALE:a-1", true},
        StatusRow{"before_a_space_or_a_dot", "x STALE:a-1. STALE:a-1 y", "STALE:a-1", true},
        StatusRow{"missing", "STALE:a-2", "STALE:a-1", false},
        // An agent whose name extends this one's, in each of the characters a name continues with.
        StatusRow{"extended_by_a_hyphen", "STALE:a-1-psyche", "STALE:a-1", false},
        StatusRow{"extended_by_an_underscore", "STALE:a-1_b", "STALE:a-1", false},
        StatusRow{"extended_by_a", "STALE:a-1a", "STALE:a-1", false},
        StatusRow{"extended_by_z", "STALE:a-1z", "STALE:a-1", false},
        StatusRow{"extended_by_capital_a", "STALE:a-1A", "STALE:a-1", false},
        StatusRow{"extended_by_capital_z", "STALE:a-1Z", "STALE:a-1", false},
        StatusRow{"extended_by_0", "STALE:a-10", "STALE:a-1", false},
        StatusRow{"extended_by_9", "STALE:a-19", "STALE:a-1", false},
        // The characters just outside those ranges end a name.
        StatusRow{"before_slash_colon_at_bracket_backquote_brace",
                  "STALE:a-1/ STALE:a-1: STALE:a-1@ STALE:a-1[ STALE:a-1` STALE:a-1{", "STALE:a-1",
                  true},
        StatusRow{"before_a_byte_past_ascii", "STALE:a-1\xC3\xA9", "STALE:a-1", true},
        // A whole one after an extended one, also where the two overlap.
        StatusRow{"after_an_extended_one", "STALE:a-1-psyche STALE:a-1\n", "STALE:a-1", true},
        StatusRow{"overlapping_an_extended_one", "aaa", "aa", true}),
    [](const testing::TestParamInfo<StatusRow>& row) { return std::string(row.param.name); });

// Where the status stands only as the start of a longer name, a note quotes what follows it and
// says why it does not count; where it counts, or is not there, no note.
TEST(StatusGoesOnNotes, QuoteWhatFollowsTheStatusWhereItDoesNotCount) {
    EXPECT_EQ(status_goes_on_notes("x STALE:a-1-signoff.md (stale)\nnext", "STALE:a-1"),
              std::vector<std::string>{"standard error holds STALE:a-1 only followed by "
                                       "\"-signoff.md (stale)\": the status counts only where the "
                                       "agent's name ends, and '-' goes on with a name"});
    EXPECT_EQ(status_goes_on_notes("STALE:a-1_2", "STALE:a-1"),
              std::vector<std::string>{"standard error holds STALE:a-1 only followed by \"_2\": "
                                       "the status counts only where the agent's name ends, and "
                                       "'_' goes on with a name"});
    // What follows is quoted escaped and bounded.
    const std::string long_tail = "x" + std::string(100, 'y') + "\x1b";
    const auto notes = status_goes_on_notes("STALE:a-1" + long_tail, "STALE:a-1");
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_NE(notes[0].find(quote_escaped(long_tail.substr(0, 80)) + "\u2026:"), std::string::npos)
        << notes[0];
    EXPECT_TRUE(status_goes_on_notes("STALE:a-1-psyche STALE:a-1\n", "STALE:a-1").empty());
    EXPECT_TRUE(status_goes_on_notes("STALE:a-2", "STALE:a-1").empty());
}

// ---------------------------------------------------------------------------------------------
// The sandbox home a case starts from

/// The whole content of `file`, read directly (the test's own files, not the product's).
std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SandboxHomeFiles, HoldTheSettingsTheAgentIdsAndTheDirectoriesTheProductUses) {
    fs::path kept;
    {
        const SandboxHome home = make_sandbox_home();
        kept = home.path();
        EXPECT_TRUE(fs::is_directory(home.path() / ".claude" / "plugins"));
        EXPECT_EQ(content_of(home.path() / ".claude" / "settings.json"),
                  settings_json(product_path));
        EXPECT_EQ(content_of(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
                  R"({"ids":[],"last_used":""})");
        EXPECT_EQ(sandbox_tmp_dir(home.path()), home.path() / "tmp");
        EXPECT_TRUE(fs::is_directory(home.path() / "tmp"));
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(SandboxHomeFiles, SettingsAreValidJsonWhateverThePathOfTheProductHolds) {
    EXPECT_EQ(
        settings_json("/opt/vesk/bin/vesk"),
        R"({"env":{"VESK":"/opt/vesk/bin/vesk","LIVE":"/opt/vesk/bin/vesk live"},"hooks":{}})");
    // A backslash separates directories where the product's path came from a Windows-style
    // configuration; a quote and a control character are escaped.
    EXPECT_EQ(settings_json("C:\\vesk\\my \"vesk\"\x01"),
              R"({"env":{"VESK":"C:/vesk/my \"vesk\"\u0001",)"
              R"("LIVE":"C:/vesk/my \"vesk\"\u0001 live"},"hooks":{}})");
    // Every byte below a space is escaped, a space and everything from it up stays.
    EXPECT_EQ(json_string_content("a\\b\"c\x1f\x20\x7f\n\t\xc3\xa9"),
              "a\\\\b\\\"c\\u001f \x7f\\u000a\\u0009\xc3\xa9");
}

TEST(AgentNames, AreThePrefixTheProcessAndTheTimeAndDifferFromCallToCall) {
    const auto before = std::chrono::system_clock::now();
    const std::string first = unique_agent_name("pre");
    const std::string second = unique_agent_name("pre");
    const auto after = std::chrono::system_clock::now();
    EXPECT_NE(first, second);
    const std::string start = fmt::format("pre-{}-", ::getpid());
    ASSERT_TRUE(first.starts_with(start)) << first;
    const auto nanos = [](std::chrono::system_clock::time_point when) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch())
            .count();
    };
    const long long clock = std::stoll(first.substr(start.size()));
    EXPECT_GE(clock, nanos(before));
    EXPECT_LE(clock, nanos(after));
}

// ---------------------------------------------------------------------------------------------
// File steps and what a failure says of files and directories

TEST(SetModifiedTime, MovesTheLastWriteToTheNanosecondAndLeavesTheAccessTime) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path drop = home.path() / "drop.md";
    put_file(drop, "x");
    struct stat before {};
    ASSERT_EQ(::stat(drop.c_str(), &before), 0);
    const std::chrono::system_clock::time_point when{std::chrono::seconds(1'800'000'000) +
                                                     std::chrono::nanoseconds(123'456'789)};
    set_modified_time(drop, when);
    struct stat after {};
    ASSERT_EQ(::stat(drop.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1'800'000'000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 123'456'789);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

    const fs::path missing = home.path() / "missing.md";
    EXPECT_EQ(step_failure_of([&] { set_modified_time(missing, when); }),
              fmt::format("cannot open {} for writing: {}", missing.string(),
                          std::generic_category().message(ENOENT)));
    EXPECT_FALSE(fs::exists(missing));
}

TEST(PathExists, IsTrueOnlyWhereSomethingsMetadataCanBeRead) {
    const auto home = support::TempDir::create("fixture-home-");
    put_file(home.path() / "file", "x");
    fs::create_symlink("loop", home.path() / "loop");
    EXPECT_TRUE(path_exists(home.path() / "file"));
    EXPECT_TRUE(path_exists(home.path()));
    EXPECT_FALSE(path_exists(home.path() / "missing"));
    EXPECT_FALSE(path_exists(home.path() / "file" / "below"));
    EXPECT_FALSE(path_exists(home.path() / "loop"));
}

/// A directory `dir` of `count` entries whose full paths are `length` bytes each.
void put_entries(const fs::path& dir, std::size_t count, std::size_t length) {
    fs::create_directories(dir);
    const std::size_t name_length = length - dir.string().size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = fmt::format("{:05}", i);
        name.resize(name_length, 'n');
        put_file(dir / name, "");
    }
}

TEST(Listing, StopsOnceThePathsReadFillTheBound) {
    const auto home = support::TempDir::create("fixture-home-");
    // 256 paths of 256 bytes fill the bound exactly: the listing stops before the next.
    const fs::path exact = home.path() / "exact";
    put_entries(exact, 260, 256);
    const Listing filled = list_dir(home.path(), exact);
    EXPECT_EQ(filled.entries.size(), 256U);
    EXPECT_TRUE(filled.stopped);
    // 255 paths of 257 bytes come one byte short of it: one more is read.
    const fs::path short_of_it = home.path() / "short";
    put_entries(short_of_it, 260, 257);
    const Listing one_more = list_dir(home.path(), short_of_it);
    EXPECT_EQ(one_more.entries.size(), 256U);
    EXPECT_TRUE(one_more.stopped);
    // A directory read to its end did not stop.
    const fs::path few = home.path() / "few";
    put_entries(few, 3, 256);
    const Listing all = list_dir(home.path(), few);
    EXPECT_EQ(all.entries.size(), 3U);
    EXPECT_FALSE(all.stopped);
}

TEST(Listing, SaysWhatWasLeftOutAndWhatWasNotRead) {
    const std::string fill(k_shown_text_limit - 1, 'x');
    const Listing crossing{{fill, "abc"}, false, {}};
    EXPECT_EQ(shown_listing(crossing), quote_escaped_list({fill, "a"}) + left_out_note(2));
    EXPECT_TRUE(listing_notes("/d", crossing).empty());
    const Listing crossing_and_stopped{{fill, "abc"}, true, {}};
    EXPECT_EQ(shown_listing(crossing_and_stopped),
              quote_escaped_list({fill, "a"}) + left_out_note(2));
    EXPECT_EQ(
        noted_listing(crossing_and_stopped),
        quote_escaped_list({fill, "a"}) + left_out_note(2) + " \u2026 [further entries not read]");
    const Listing stopped{{"a", "b"}, true, {}};
    EXPECT_EQ(shown_listing(stopped), R"(["a", "b"])");
    EXPECT_EQ(listing_notes("/d", stopped),
              std::vector<std::string>{"the suite stopped listing /d once the paths it read "
                                       "filled the 64 KiB a message shows: further entries not "
                                       "read"});
    EXPECT_EQ(shown_listing(Listing{{"a"}, false, {}}), R"(["a"])");
}

TEST(ContextFileNotes, QuoteAtMostTheFirstFourKibibytes) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path context = live_context_path(home.path(), "agent");
    put_file(context, std::string(5000, 'x') + "\nsecond\n");
    EXPECT_EQ(context_file_notes(home.path(), context).at(0),
              fmt::format("the context file {} holds 5008 bytes; its first lines:\n{}",
                          context.string(), std::string(4096, 'x')));
}

TEST(ContextFileNotes, SayWhyAFileReachedOutOfTheSandboxIsNotRead) {
    const auto home = support::TempDir::create("fixture-home-");
    const auto outside = support::TempDir::create("fixture-outside-");
    put_file(outside.path() / "psyches" / "tracked" / "agents" / "agent" / "live_context.md", "x");
    fs::create_directory_symlink(outside.path(), home.path() / ".zor");
    const fs::path context = live_context_path(home.path(), "agent");
    const auto notes = context_file_notes(home.path(), context);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(
        notes[0],
        fmt::format("the context file {}: not read ({}/.zor is a symbolic link to \"{}\", "
                    "which leads out of the sandbox home; the suite reads nothing outside it)",
                    context.string(), home.path().string(), outside.path().string()));
}

TEST(ContextFileNotes, CountEmptyLinesAsLines) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path context = live_context_path(home.path(), "agent");
    put_file(context, "\n\n\n\n\n\nseventh\n");
    EXPECT_EQ(context_file_notes(home.path(), context).at(0),
              fmt::format("the context file {} holds 14 bytes; its first lines:\n\n\n\n\n\n",
                          context.string()));
}

TEST(CreateDirAll, ADirectoryThatCannotBeMadeEndsTheCaseWithTheError) {
    const auto home = support::TempDir::create("fixture-home-");
    put_file(home.path() / "file", "x");
    const fs::path dir = home.path() / "file" / "dir";
    EXPECT_EQ(step_failure_of([&] { create_dir_all(dir); }),
              fmt::format("cannot create directory {}: {}", dir.string(),
                          std::generic_category().message(ENOTDIR)));
}

// The answer to the first question about Landlock is kept for the process's life: the child
// can make the kernel seem to have none only where this process has not asked yet (as when
// ctest runs this test alone, in a process of its own).
struct ConfinementNoteRow {
    const char* name;
    bool landlock;        // Landlock left to the kernel, or refused as a kernel before 5.13 does
    bool read_only_host;  // mount_setattr left, or refused as a kernel before 5.12 does
    /// The note of a failed run; empty: no note at all.
    const char* expected;
};

class ConfinementNoteFor : public ::testing::TestWithParam<ConfinementNoteRow> {};

// The note names the layers that refuse writes outside the sandbox, each where the kernel has it,
// and is left out where there is neither; "{abi}" stands for the kernel's Landlock ABI.
TEST_P(ConfinementNoteFor, NamesTheLayersInForce) {
    const ConfinementNoteRow& row = GetParam();
    std::vector<support::testing::RefusedCall> refused;
    if (!row.landlock) {
        refused.push_back({SYS_landlock_create_ruleset, ENOSYS});
    }
    if (!row.read_only_host) {
        refused.push_back({SYS_mount_setattr, ENOSYS});
    }
    constexpr int k_layer_missing = 77;
    // Everything is asked in the child, which probes the kernel afresh under its refusals (the
    // answers are kept for the process once asked).
    const int end = support::testing::run_refusing(refused, test_common::k_safety_net, [&] {
        const int abi = support::landlock_abi();
        if ((row.landlock && abi == 0) || (row.read_only_host && !support::isolation().host_view)) {
            return k_layer_missing;
        }
        const std::string expected =
            fmt::format(fmt::runtime(row.expected), fmt::arg("abi", abi));
        const std::optional<std::string> note = confinement_note(true);
        if (expected.empty()) {
            support::RunOutcome outcome;
            // Without an exit code: why there is none, how vesk ran and its two outputs.
            return !note && run_notes_of(outcome, k_listener_time_limit).size() == 4 ? 0 : 1;
        }
        return note == expected && confinement_note(false) ==
                                       std::optional<std::string>(
                                           "vesk could write only inside its sandbox")
                   ? 0
                   : 1;
    });
    if (end == k_layer_missing) {
        GTEST_SKIP() << "this kernel lacks a layer the row needs";
    }
    EXPECT_EQ(end, 0) << "the note is not " << (*row.expected ? row.expected : "left out");
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ConfinementNoteFor,
    ::testing::Values(
        ConfinementNoteRow{"both", true, true,
                           "vesk could write only inside its sandbox (the host read-only to it, "
                           "and Landlock ABI {abi}): writes elsewhere are refused with a read-only "
                           "file system or a permission error; FILE_DROP_SUITE_WRITABLE_DIRS names "
                           "directories it may write to as well"},
        ConfinementNoteRow{"read_only_host", false, true,
                           "vesk could write only inside its sandbox (the host read-only to it): "
                           "writes elsewhere are refused with a read-only file system or a "
                           "permission error; FILE_DROP_SUITE_WRITABLE_DIRS names directories it "
                           "may write to as well"},
        ConfinementNoteRow{"landlock", true, false,
                           "vesk could write only inside its sandbox (Landlock ABI {abi}): writes "
                           "elsewhere are refused with a permission error; "
                           "FILE_DROP_SUITE_WRITABLE_DIRS names directories it may write to as "
                           "well"},
        ConfinementNoteRow{"neither", false, false, ""}),
    [](const ::testing::TestParamInfo<ConfinementNoteRow>& row) {
        return std::string(row.param.name);
    });

// The note says more only where the product failed: a permission error may have been why.
TEST(ConfinementNote, SaysMoreOnlyForAFailedRun) {
    if (support::landlock_abi() == 0) {
        GTEST_SKIP() << "no Landlock here";
    }
    const auto last_note = [](std::optional<std::int32_t> code) {
        support::RunOutcome outcome;
        outcome.exit_code = code;
        return run_notes_of(outcome, k_listener_time_limit).back().text;
    };
    EXPECT_EQ(last_note(0), confinement_note(false));
    EXPECT_EQ(last_note(1), confinement_note(true));
    EXPECT_EQ(last_note(-1), confinement_note(true));
    EXPECT_EQ(last_note(std::nullopt), confinement_note(true));
}

TEST(WriteFile, CreatesAnOrdinaryFileAndEndsTheCaseWithTheErrorOfEachStep) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path file = home.path() / "drop.md";
    write_file(file, "body");
    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(written.st_mode & 07777, 0666 & ~mask) << std::oct << written.st_mode;

    const fs::path missing = home.path() / "missing" / "drop.md";
    EXPECT_EQ(step_failure_of([&] { write_file(missing, "body"); }),
              fmt::format("cannot write {}: {}", missing.string(),
                          std::generic_category().message(ENOENT)));
    // The write and the close refused in turn: each ends the step with its error.
    for (const long call : {SYS_write, SYS_close}) {
        const support::testing::RefusedCall refused[] = {{call, EIO}};
        const std::string expected =
            fmt::format("cannot write {}: {}", file.string(), std::generic_category().message(EIO));
        EXPECT_EQ(
            support::testing::run_refusing(
                refused, test_common::k_safety_net,
                [&] { return step_failure_of([&] { write_file(file, "body"); }) == expected; }),
            1)
            << "the call " << call << " refused: 0, another message; 77: no filter";
    }
}

TEST(SandboxHomeFiles, WithTheSwitchOnTheSandboxOfAStepThatFailedIsKept) {
    ASSERT_EQ(::setenv(std::string(k_keep_failed_variable).c_str(), "1", 1), 0);
    fs::path passed;
    fs::path failed;
    {
        const SandboxHome home = make_sandbox_home();
        passed = home.path();
    }
    try {
        const SandboxHome home = make_sandbox_home();
        failed = home.path();
        throw StepFailure("a step failed", std::source_location::current());
    } catch (const StepFailure&) {
        // What the harness would report; the sandbox's end is what is tested.
    }
    ASSERT_EQ(::unsetenv(std::string(k_keep_failed_variable).c_str()), 0);
    EXPECT_FALSE(fs::exists(passed));
    EXPECT_TRUE(fs::is_directory(failed / ".claude"));
    fs::remove_all(failed);
}

TEST(SandboxWalk, AMissingFileEndsTheReadWithItsError) {
    const auto home = support::TempDir::create("fixture-home-");
    const fs::path context = live_context_path(home.path(), "agent");
    fs::create_directories(context.parent_path());  // only the file itself is missing
    EXPECT_EQ(step_failure_of([&] { read_utf8_file(home.path(), context); }),
              fmt::format("cannot read {}: {}", context.string(), error_text(ENOENT)));
}

TEST(StaleSignoff, IsOlderThanAnythingStartedAfterIt) {
    const auto home = support::TempDir::create("fixture-home-");
    place_stale_signoff(home.path() / "work", "agent", "body");
    const auto now = std::chrono::system_clock::now();
    struct stat drop {};
    ASSERT_EQ(::stat(drop_file_path(home.path() / "work", "agent", "signoff").c_str(), &drop), 0);
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(drop.st_mtim.tv_sec) +
            std::chrono::nanoseconds(drop.st_mtim.tv_nsec)));
    // A product that compares times to the millisecond still sees it as written before it began.
    EXPECT_GE(now - written, std::chrono::milliseconds(50));
    EXPECT_EQ(content_of(drop_file_path(home.path() / "work", "agent", "signoff")), "body");
}
