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

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "drop_file.hpp"
#include "errors.hpp"
#include "expect_error.hpp"
#include "fd.hpp"
#include "live_context_check.hpp"
#include "psyche_download.hpp"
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

/// What a download finds after a crash: the file's content and its intent record.
struct FoundAfterCrash {
    const char* name;
    std::string file;
    std::string record;
    std::string kept;  ///< what the repair leaves
};

void PrintTo(const FoundAfterCrash& row, std::ostream* os) {
    *os << row.name;
}

std::vector<FoundAfterCrash> found_after_crash() {
    // The append of "BBBBBBBB" after "AAAA" was under way.
    const std::string set = intent_record({4, 8, content_hash("BBBBBBBB")});
    return {
        {"no_append_under_way", "AAAABBB", no_intent_record(), "AAAABBB"},
        {"torn_tail", "AAAABBB", set, "AAAA"},
        {"nothing_written_yet", "AAAA", set, "AAAA"},
        {"whole_append_not_cleared", "AAAABBBBBBBB", set, "AAAABBBBBBBB"},
        {"whole_append_then_more", "AAAABBBBBBBBCC", set, "AAAABBBBBBBBCC"},
        {"same_length_other_bytes", "AAAAXBBBBBBB", set, "AAAA"},
        {"shortened_by_someone_since", "AA", set, "AA"},
        // A record torn by a power cut was never synced, so its append never began.
        {"torn_record", "AAAABBB", set.substr(0, 40) + no_intent_record().substr(40), "AAAABBB"},
        {"empty_record", "AAAABBB", "", "AAAABBB"},
    };
}

class RepairDecides : public LiveContextFile,
                      public ::testing::WithParamInterface<FoundAfterCrash> {};

TEST_P(RepairDecides, WhatToKeep) {
    const FoundAfterCrash& found = GetParam();
    std::filesystem::create_directories(m_path.parent_path());
    write_file(m_path, found.file);
    write_file(intent_record_path(m_path), found.record);
    repair_torn_append(m_path);
    EXPECT_EQ(content(), found.kept);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    append_whole(m_path, "next\n");
    EXPECT_EQ(content(), found.kept + "next\n");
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
    write_file(intent_record_path(m_path),
               intent_record({k_earlier.size(), k_text.size(), content_hash(k_text)}));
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
