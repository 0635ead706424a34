// The all-or-nothing append of the live context file, driven directly: writes that fail part
// way (the fault-injection seam: the same property the full-disk test shows on a real full
// file system, for machines that cannot mount one), appends that die part way, and what the
// next download makes of the intent record it finds.

#include "live_context_append.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent_name.hpp"
#include "append_intent.hpp"
#include "captured_stream.hpp"
#include "content_hash.hpp"
#include "data_paths.hpp"
#include "drop_file.hpp"
#include "errors.hpp"
#include "expect_error.hpp"
#include "fd.hpp"
#include "live_context_check.hpp"
#include "psyche_download.hpp"
#include "streams.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::read_file;
using testing::recorded_intent;
using testing::TempDir;
using testing::write_file;

/// A download's text: a commune section with a body of `body_bytes` bytes.
std::string download_text(std::size_t body_bytes, char fill) {
    std::string body;
    while (body.size() < body_bytes) {
        body += std::string(std::min<std::size_t>(79, body_bytes - body.size() - 1), fill) + "\n";
    }
    return pending_text(DropFile{DropKind::commune, "/w/.claude/a1-commune.md",
                                 testing::k_drop_time, std::move(body), 0, 0},
                        std::nullopt);
}

/// The text appended before each case, so that a cut back has something to keep.
const std::string k_earlier = download_text(3000, 'e');
/// The text whose append fails or dies: a section of about 20 KB.
const std::string k_text = download_text(20000, 't');
/// The text the next download appends.
const std::string k_next = download_text(500, 'n');

/// A live context file inside a fresh temporary directory.
class LiveContextFile : public ::testing::Test {
  protected:
    [[nodiscard]] std::string content() const { return read_file(m_path); }

    TempDir m_dir;
    std::filesystem::path m_path = m_dir.path() / "agents" / "a1" / "live_context.md";
};

/// A write that fails, as a full disk or a failing device makes it, once `budget` bytes have
/// gone through; at most `per_call` bytes go through one call. `error` 0 stands for a write
/// that returns 0 instead of failing.
struct WriteFault {
    const char* name;
    std::ptrdiff_t budget;  ///< bytes written before the failure; negative: that many short
    int error;
    std::size_t per_call;
    bool file_existed;  ///< an earlier append made the file (else this is the first one)
};

void PrintTo(const WriteFault& row, std::ostream* os) {
    *os << row.name;
}

WriteCall failing_write(std::size_t budget, int error, std::size_t per_call) {
    return [left = budget, error, per_call](int fd, const char* data,
                                            std::size_t size) mutable -> ssize_t {
        if (left == 0) {
            if (error == 0) {
                return 0;
            }
            errno = error;
            return -1;
        }
        const ssize_t n = ::write(fd, data, std::min({size, left, per_call}));
        if (n > 0) {
            left -= static_cast<std::size_t>(n);
        }
        return n;
    };
}

class FailingWrite : public LiveContextFile, public ::testing::WithParamInterface<WriteFault> {};

// A write that fails part way leaves the file exactly as it was, clears the record, reports the
// write's own error, and the next append goes on from the old end.
TEST_P(FailingWrite, LeavesTheFileAsItWasAndTheNextAppendIsClean) {
    const WriteFault& fault = GetParam();
    const std::string before = fault.file_existed ? k_earlier : "";
    if (fault.file_existed) {
        append_whole(m_path, k_earlier);
    }
    const auto budget = static_cast<std::size_t>(
        fault.budget >= 0 ? fault.budget
                          : static_cast<std::ptrdiff_t>(k_text.size()) + fault.budget);

    const auto append = [&] {
        append_whole(m_path, k_text, failing_write(budget, fault.error, fault.per_call));
    };
    if (fault.error == 0) {
        // A write that returns 0 sets no errno: there is no system error to report.
        EXPECT_ERROR(append(), std::runtime_error,
                     "write " + m_path.string() + ": no byte written");
    } else {
        EXPECT_SYSTEM_ERROR(append(), static_cast<std::errc>(fault.error),
                            "write " + m_path.string() + ": ", std::strerror(fault.error));
    }
    EXPECT_TRUE(content() == before)
        << "left " << content().size() << " bytes, not " << before.size();
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);

    append_whole(m_path, k_next);
    EXPECT_TRUE(content() == before + k_next) << "the next append is not clean";
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingWrite,
    ::testing::Values(WriteFault{"no_byte_no_space", 0, ENOSPC, SIZE_MAX, true},
                      WriteFault{"one_byte_no_space", 1, ENOSPC, SIZE_MAX, true},
                      WriteFault{"a_page_then_io_error", 4096, EIO, SIZE_MAX, true},
                      WriteFault{"mid_page_over_quota", 8609, EDQUOT, SIZE_MAX, true},
                      WriteFault{"all_but_the_last_byte", -1, ENOSPC, SIZE_MAX, true},
                      WriteFault{"short_writes_then_no_space", 12000, ENOSPC, 1000, true},
                      WriteFault{"a_write_that_writes_nothing", 5000, 0, SIZE_MAX, true},
                      WriteFault{"first_append_no_space", 8609, ENOSPC, SIZE_MAX, false}),
    [](const ::testing::TestParamInfo<WriteFault>& row) { return std::string(row.param.name); });

TEST_F(LiveContextFile, InterruptedAndShortWritesAreCarriedOn) {
    append_whole(m_path, k_earlier);
    bool interrupt = true;
    append_whole(m_path, k_text, [&interrupt](int fd, const char* data, std::size_t size) {
        interrupt = !interrupt;
        if (!interrupt) {
            errno = EINTR;
            return ssize_t{-1};
        }
        return ::write(fd, data, std::min<std::size_t>(size, 700));
    });
    EXPECT_TRUE(content() == k_earlier + k_text);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

/// Runs append_whole(path, text) in a child process that SIGKILLs itself once `bytes` bytes of
/// the text are written (in the middle of a write call when that is where they end), and
/// returns once the child is gone: what a kill at that byte leaves behind.
void append_killed_after(const std::filesystem::path& path, std::string_view text,
                         std::size_t bytes) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // The child only appends and dies; it reports nothing through the test framework.
        try {
            append_whole(
                path, text,
                [left = bytes](int fd, const char* data, std::size_t size) mutable -> ssize_t {
                    const std::size_t now = std::min(size, left);
                    if (now > 0 && ::write(fd, data, now) != static_cast<ssize_t>(now)) {
                        ::_exit(3);
                    }
                    left -= now;
                    if (left == 0) {
                        ::kill(::getpid(), SIGKILL);
                    }
                    return static_cast<ssize_t>(now);
                });
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the appending child ended otherwise: status " << status;
}

struct KillPoint {
    const char* name;
    std::size_t bytes;  ///< bytes of the text written at the kill, counted from its start...
    bool from_end;      ///< ...or back from its end
};

void PrintTo(const KillPoint& row, std::ostream* os) {
    *os << row.name;
}

class KilledAppend : public LiveContextFile, public ::testing::WithParamInterface<KillPoint> {
  protected:
    [[nodiscard]] std::size_t written_at_kill() const {
        const KillPoint& point = GetParam();
        return point.from_end ? k_text.size() - point.bytes : point.bytes;
    }
    /// What the file must hold once the torn tail is dealt with: an append killed after its
    /// last byte is whole and stays.
    [[nodiscard]] std::string kept() const {
        return written_at_kill() == k_text.size() ? k_earlier + k_text : k_earlier;
    }
    void kill_the_append() {
        append_whole(m_path, k_earlier);
        append_killed_after(m_path, k_text, written_at_kill());
        ASSERT_TRUE(content() == k_earlier + k_text.substr(0, written_at_kill()))
            << "the kill left " << content().size() << " bytes";
        const auto intent = recorded_intent(m_path);
        ASSERT_TRUE(intent.has_value()) << "the killed append left no intent record";
        EXPECT_EQ(*intent, (AppendIntent{k_earlier.size(), k_text.size(), content_hash(k_text)}));
    }
};

// A download with nothing to append (repair_torn_append) cuts the torn tail back to the end of
// the last whole append and clears the record.
TEST_P(KilledAppend, TheRepairCutsBackToTheLastWholeAppend) {
    ASSERT_NO_FATAL_FAILURE(kill_the_append());
    repair_torn_append(m_path);
    EXPECT_TRUE(content() == kept()) << "the repair left " << content().size() << " bytes";
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    append_whole(m_path, k_next);
    EXPECT_TRUE(content() == kept() + k_next);
}

// The next append cuts the torn tail back by itself before it appends.
TEST_P(KilledAppend, TheNextAppendCutsBackAndAppendsCleanly) {
    ASSERT_NO_FATAL_FAILURE(kill_the_append());
    append_whole(m_path, k_next);
    EXPECT_TRUE(content() == kept() + k_next)
        << "the file holds " << content().size() << " bytes, not " << kept().size() + k_next.size();
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, KilledAppend,
                         ::testing::Values(KillPoint{"before_the_first_byte", 0, false},
                                           KillPoint{"after_one_byte", 1, false},
                                           KillPoint{"at_a_page_edge", 4096, false},
                                           KillPoint{"mid_page", 8609, false},
                                           KillPoint{"before_the_last_byte", 1, true},
                                           KillPoint{"after_the_last_byte", 0, true}),
                         [](const ::testing::TestParamInfo<KillPoint>& row) {
                             return std::string(row.param.name);
                         });

/// What happens between a killed download and the next one: text that someone appends to the
/// file without the lock (notes of their own, with an ordinary O_APPEND write), and whether the
/// next download has something to append.
struct AfterTheKill {
    const char* name;
    std::size_t torn_bytes;  ///< of the text written at the kill
    std::string outside;     ///< appended by someone else after the kill
    bool damage_copy;        ///< a byte of the record's copy of the text is changed
    bool pending;            ///< the next download has a commune to append
    bool left_as_it_is;      ///< the repair keeps the torn tail (else it cuts it back)
};

void PrintTo(const AfterTheKill& row, std::ostream* os) {
    *os << row.name;
}

const std::string k_notes = "\nmy own notes, written after the crash\n";

/// A live context file where psyche downloads find it, and the drops of a work directory.
class DownloadAfterAKill : public LiveContextFile,
                           public ::testing::WithParamInterface<AfterTheKill> {
  protected:
    DownloadAfterAKill() {
        m_path = live_context_path(m_config.data_dir, m_config.agent);
        std::filesystem::create_directories(m_config.work_dir / ".claude");
    }

    /// Appends `text` as an editor or `echo >>` does: O_APPEND, no lock, no intent record.
    void append_outside(std::string_view text) const {
        const Fd fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd.valid()) << std::strerror(errno);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    /// Changes one byte of the copy of the text in the intent record file.
    void damage_the_copy() const {
        const auto record = intent_record_path(m_path);
        std::string bytes = read_file(record);
        ASSERT_GT(bytes.size(), k_intent_record_bytes + 10) << "no copy of the text to damage";
        bytes[k_intent_record_bytes + 10] ^= 0x20;
        write_file(record, bytes);
    }

    PsycheDownloadConfig m_config{AgentName::parse("a1"), m_dir.path() / "work",
                                  m_dir.path() / "data"};
};

// The sequence that used to lose the user's notes: a first download; a second one killed at its
// first write; notes appended by hand; then a download. Only the killed download's own partial
// text is ever cut; text that someone else wrote after it stays, with the partial text before
// it, and the download says in one line on stderr that it left the file as it is.
TEST_P(DownloadAfterAKill, KeepsWhatSomeoneElseWrote) {
    const AfterTheKill& row = GetParam();
    append_whole(m_path, k_earlier);
    ASSERT_NO_FATAL_FAILURE(append_killed_after(m_path, k_text, row.torn_bytes));
    const std::string torn = k_text.substr(0, row.torn_bytes);
    ASSERT_TRUE(content() == k_earlier + torn);
    ASSERT_TRUE(recorded_intent(m_path).has_value());
    if (!row.outside.empty()) {
        ASSERT_NO_FATAL_FAILURE(append_outside(row.outside));
    }
    if (row.damage_copy) {
        ASSERT_NO_FATAL_FAILURE(damage_the_copy());
    }
    if (row.pending) {
        write_file(drop_file_path(m_config.work_dir, m_config.agent, DropKind::commune),
                   "the next commune\n");
    }

    const testing::CapturedStream out;
    const testing::CapturedStream err;
    run_psyche_download(m_config, Streams{out.file(), err.file()});

    const std::string kept = row.left_as_it_is ? k_earlier + torn + row.outside : k_earlier;
    EXPECT_TRUE(content() == kept + out.text())
        << "the file holds " << content().size() << " bytes, not " << kept.size() << " + "
        << out.text().size();
    EXPECT_EQ(out.text().empty(), !row.pending) << out.text();
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    EXPECT_EQ(read_file(intent_record_path(m_path)), no_intent_record()) << "the copy stayed";
    EXPECT_EQ(err.text(), row.left_as_it_is
                              ? "vesk: live context " + m_path.string() +
                                    " changed after an interrupted download; left as it is\n"
                              : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadAfterAKill,
    ::testing::Values(
        AfterTheKill{"killed_at_the_first_byte_then_notes", 0, k_notes, false, false, true},
        AfterTheKill{"killed_after_a_few_bytes_then_notes", 5, k_notes, false, false, true},
        AfterTheKill{"killed_at_the_first_byte_notes_then_a_download", 0, k_notes, false, true,
                     true},
        AfterTheKill{"killed_after_a_few_bytes_notes_then_a_download", 5, k_notes, false, true,
                     true},
        AfterTheKill{"notes_longer_than_the_text", 0, std::string(k_text.size() + 100, 'o'), false,
                     false, true},
        // The notes begin as the text goes on (a copy of its start pasted by hand), and then
        // differ.
        AfterTheKill{"notes_that_start_like_the_text", 5, k_text.substr(5, 1000) + k_notes, false,
                     false, true},
        AfterTheKill{"torn_tail_with_a_damaged_copy", 5, "", true, false, true},
        // Nobody else wrote: the torn tail alone is cut back, without a word.
        AfterTheKill{"torn_tail_alone", 5, "", false, false, false},
        AfterTheKill{"torn_tail_alone_then_a_download", 5, "", false, true, false}),
    [](const ::testing::TestParamInfo<AfterTheKill>& row) { return std::string(row.param.name); });

/// What a download finds after a crash: the file's content and its intent record.
struct FoundAfterCrash {
    const char* name;
    std::string file;
    std::string record;
    std::string kept;  ///< what the repair leaves
    RepairOutcome outcome;
};

void PrintTo(const FoundAfterCrash& row, std::ostream* os) {
    *os << row.name;
}

std::vector<FoundAfterCrash> found_after_crash() {
    using enum RepairOutcome;
    // The append of "BBBBBBBB" after "AAAA" was under way: the record and the copy of the text.
    const std::string record = intent_record({4, 8, content_hash("BBBBBBBB")});
    const std::string set = record + "BBBBBBBB";
    return {
        {"no_append_under_way", "AAAABBB", no_intent_record(), "AAAABBB", nothing_under_way},
        {"torn_tail", "AAAABBB", set, "AAAA", cut_back},
        {"nothing_written_yet", "AAAA", set, "AAAA", cut_back},
        {"whole_append_not_cleared", "AAAABBBBBBBB", set, "AAAABBBBBBBB", kept_whole},
        {"whole_append_then_more", "AAAABBBBBBBBCC", set, "AAAABBBBBBBBCC", kept_whole},
        {"shortened_by_someone_since", "AA", set, "AA", shortened_since},
        // A record torn by a power cut was never synced, so its append never began.
        {"torn_record", "AAAABBB", set.substr(0, 40) + no_intent_record().substr(40), "AAAABBB",
         nothing_under_way},
        {"empty_record", "AAAABBB", "", "AAAABBB", nothing_under_way},
        // Bytes after the recorded length that are not a start of the text are someone else's
        // (written without the lock after the kill): they stay, and so does the torn tail.
        {"same_length_other_bytes", "AAAAXBBBBBBB", set, "AAAAXBBBBBBB", left_as_it_is},
        {"starts_like_the_text_then_differs", "AAAABBBX", set, "AAAABBBX", left_as_it_is},
        {"other_text_after_nothing_written", "AAAAnotes", set, "AAAAnotes", left_as_it_is},
        {"torn_tail_then_other_text", "AAAABBBnotes", set, "AAAABBBnotes", left_as_it_is},
        {"longer_than_the_text", "AAAABBBBBBBnotes", set, "AAAABBBBBBBnotes", left_as_it_is},
        // A copy that is not the recorded text tells nothing: nothing is cut on a guess.
        {"copy_with_another_hash", "AAAABBB", record + "BBBBBBBC", "AAAABBB", left_as_it_is},
        {"copy_cut_short", "AAAABBB", record + "BBBBBBB", "AAAABBB", left_as_it_is},
        {"no_copy", "AAAABBB", record, "AAAABBB", left_as_it_is},
        // An empty tail needs no copy to judge: the cut only frees the space reserved past it.
        {"no_copy_nothing_written_yet", "AAAA", record, "AAAA", cut_back},
        // Only the copy's first `size` bytes are the text (a longer copy that an earlier clear
        // could not cut short).
        {"copy_with_more_after_it", "AAAABBB", set + "stale", "AAAA", cut_back},
    };
}

class RepairDecides : public LiveContextFile,
                      public ::testing::WithParamInterface<FoundAfterCrash> {};

TEST_P(RepairDecides, WhatToKeep) {
    const FoundAfterCrash& found = GetParam();
    std::filesystem::create_directories(m_path.parent_path());
    write_file(m_path, found.file);
    write_file(intent_record_path(m_path), found.record);
    EXPECT_EQ(repair_torn_append(m_path), found.outcome);
    EXPECT_EQ(content(), found.kept);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    EXPECT_EQ(append_whole(m_path, "next\n"), RepairOutcome::nothing_under_way);
    EXPECT_EQ(content(), found.kept + "next\n");
}

// The repair that an append makes first judges the same way, and says what it did.
TEST_P(RepairDecides, TheNextAppendJudgesAlike) {
    const FoundAfterCrash& found = GetParam();
    std::filesystem::create_directories(m_path.parent_path());
    write_file(m_path, found.file);
    write_file(intent_record_path(m_path), found.record);
    EXPECT_EQ(append_whole(m_path, "next\n"), found.outcome);
    EXPECT_EQ(content(), found.kept + "next\n");
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, RepairDecides, ::testing::ValuesIn(found_after_crash()),
                         [](const ::testing::TestParamInfo<FoundAfterCrash>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(LiveContextFile, RepairWithoutAFileOrRecordCreatesNothing) {
    repair_torn_append(m_path);
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "agents"));
    std::filesystem::create_directories(m_path.parent_path());
    write_file(intent_record_path(m_path), intent_record({4, 8, 0}));
    repair_torn_append(m_path);
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(LiveContextFile, RefusesAnIntentRecordThatIsASymlink) {
    append_whole(m_path, k_earlier);
    const auto elsewhere = m_dir.path() / "elsewhere";
    write_file(elsewhere, "keep");
    std::filesystem::remove(intent_record_path(m_path));
    std::filesystem::create_symlink(elsewhere, intent_record_path(m_path));
    EXPECT_THROW(append_whole(m_path, k_text), InputError);
    EXPECT_EQ(read_file(elsewhere), "keep");
    EXPECT_TRUE(content() == k_earlier);
}

// The repair takes the file's lock as an append does: while another holds it, nothing is cut.
TEST_F(LiveContextFile, TheRepairWaitsForTheLock) {
    append_whole(m_path, k_earlier);
    write_file(m_path, k_earlier + k_text.substr(0, 100));
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    const Fd held(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::thread repair([&] { repair_torn_append(m_path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(content(), k_earlier + k_text.substr(0, 100)) << "cut back under another's lock";
    ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
    repair.join();
    EXPECT_TRUE(content() == k_earlier);
}

}  // namespace
}  // namespace vesk
