// The copy of the spool out of the sandbox on its own: the copy at its bound and a spool that
// grows past it while copied, what the files beside the spool say, and the failures of the copy
// that the kernel rarely gives: an interrupted read; an open, a look, a read, a write or a close
// that fails; a spool replaced while it is opened.

#include "spool_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "refused_calls.hpp"
#include "spool_reader.hpp"
#include "spool_test_helpers.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace suite;
using namespace std::chrono_literals;
using spool_test::bytes_of;
using spool_test::k_event;
using spool_test::k_event_spool;
using spool_test::run_sql;

/// A safety net for the runs in a child: a copy that loops on ends there, not at ctest's limit.
constexpr std::chrono::milliseconds k_bound = 30s;

void put_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    ASSERT_EQ(fs::file_size(file), bytes.size()) << file;
}

/// A sandbox home for the agent "agent", whose spool holds one pending event.
class SpoolCopying : public testing::Test {
  protected:
    void SetUp() override { run_sql(spool(), k_event_spool); }

    const fs::path& home() const { return m_home.path(); }
    fs::path spool() const { return home() / ".zor" / "veskery" / "agent" / "spool.db"; }
    std::string beside(const char* suffix) const { return spool().string() + suffix; }
    SpoolRead read() const { return pending_spool_bodies(home(), "agent"); }
    /// Whether `got` is the spool's event read whole, with nothing to note.
    static bool read_whole(const SpoolRead& got) {
        return got.bodies == std::vector<std::string>{std::string(k_event)} &&
               spool_read_notes(got).empty() && got.cut.empty();
    }

  private:
    support::TempDir m_home = support::TempDir::create("fixture-home-");
};

// ---------------------------------------------------------------------------------------------
// The files beside the spool: only a journal with something in it is worth a note

struct CompanionRow {
    const char* name;
    const char* suffix;
    std::string bytes;
    /// The note, with {spool} for the spool's path; empty for none.
    std::string note;
};

class Companions : public SpoolCopying, public testing::WithParamInterface<CompanionRow> {};

TEST_P(Companions, AJournalWithBytesIsNotedAndTheSpoolReadWithoutIt) {
    put_bytes(beside(GetParam().suffix), GetParam().bytes);
    const SpoolRead got = read();
    EXPECT_EQ(got.bodies, std::vector<std::string>{std::string(k_event)});
    std::vector<std::string> notes;
    if (!GetParam().note.empty()) {
        notes.push_back(
            fmt::format(fmt::runtime(GetParam().note), fmt::arg("spool", spool().string())));
    }
    EXPECT_EQ(spool_read_notes(got), notes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Companions,
    testing::Values(
        // What a writer in truncate mode leaves after every transaction: nothing to play back.
        CompanionRow{"empty_journal", "-journal", "", ""},
        CompanionRow{"journal_of_one_byte", "-journal", "x",
                     "a journal of 1 bytes was left beside the spool ({spool}-journal); the "
                     "suite read the spool without playing it back"},
        // The index of a log is no journal, whatever it holds.
        CompanionRow{"index_with_bytes", "-shm", std::string(32768, 'x'), ""}),
    [](const testing::TestParamInfo<CompanionRow>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// The copy's bound

constexpr std::uint32_t k_page_bytes = 65536;

/// Lays out at `spool` a database of exactly k_spool_copy_limit bytes whose table `messages` is
/// its last page, with the event's row at that page's end, so at the end of the file; the pages
/// between are a hole, which no read of the table touches.
void put_spool_ending_at_the_bound(const fs::path& spool) {
    const auto dir = support::TempDir::create("spool-copy-layout-");
    const fs::path small = dir.path() / "small.db";
    run_sql(small, "PRAGMA page_size = 65536;" + k_event_spool);
    const std::uint32_t pages = static_cast<std::uint32_t>(k_spool_copy_limit / k_page_bytes);
    run_sql(small, fmt::format("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = "
                               "{} WHERE name = 'messages'",
                               pages));
    std::string bytes = bytes_of(small);
    ASSERT_EQ(bytes.size(), 2 * k_page_bytes);
    ASSERT_EQ(bytes.back(), k_event.back()) << "the row does not end its page";
    // The database's size in pages, in its header (big-endian), as SQLite trusts it.
    for (int i = 0; i < 4; ++i) {
        bytes[28 + static_cast<std::size_t>(i)] = static_cast<char>(pages >> (24 - 8 * i));
    }
    std::ofstream out(spool, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), k_page_bytes);
    out.seekp(static_cast<std::streamoff>(k_spool_copy_limit - k_page_bytes));
    out.write(bytes.data() + k_page_bytes, k_page_bytes);
    out.close();
    ASSERT_EQ(fs::file_size(spool), k_spool_copy_limit);
}

TEST_F(SpoolCopying, ASpoolOfExactlyTheBoundIsCopiedToItsLastByte) {
    put_spool_ending_at_the_bound(spool());
    const SpoolRead got = read();
    EXPECT_EQ(got.bodies, std::vector<std::string>{std::string(k_event)});
    EXPECT_EQ(spool_read_notes(got), std::vector<std::string>{});
}

/// Waits, at most `bound`, until something opens `file` (watched from before the wait).
class OpenWatch {
  public:
    explicit OpenWatch(const fs::path& file) : m_fd(::inotify_init1(IN_CLOEXEC)) {
        m_watching = m_fd && ::inotify_add_watch(m_fd.get(), file.c_str(), IN_OPEN) >= 0;
    }

    bool wait(std::chrono::milliseconds bound) const {
        pollfd watch{m_fd.get(), POLLIN, 0};
        return m_watching && ::poll(&watch, 1, static_cast<int>(bound.count())) == 1;
    }

  private:
    support::UniqueFd m_fd;
    bool m_watching = false;
};

// The size is checked before the copy, from what the walk saw; a spool that grows past the bound
// after that (the product still writing) is found out by the copy, which stops one byte past it.
// The copy is held at the temporary directories' lock, which it takes once it has opened the
// spool, while the spool grows.
TEST_F(SpoolCopying, ASpoolThatGrowsPastTheBoundWhileCopiedIsNotRead) {
    const OpenWatch opened(spool());
    std::optional<SpoolRead> got;
    {
        auto held = support::hold_temp_dirs();
        std::thread copying([&] { got = read(); });
        const bool seen = opened.wait(k_bound);
        if (seen) {
            fs::resize_file(spool(), k_spool_copy_limit + 1);
        }
        held.unlock();
        copying.join();
        ASSERT_TRUE(seen) << "the copy never opened the spool";
    }
    EXPECT_TRUE(got->bodies.empty());
    EXPECT_EQ(spool_read_notes(*got),
              std::vector<std::string>{fmt::format(
                  "the suite did not read the spool: {} grew past the 128 MiB the suite copies "
                  "of a spool while the suite copied it",
                  spool().string())});
}

// ---------------------------------------------------------------------------------------------
// Failures of the copy

/// Sets TMPDIR for the life of the guard, then puts back what was there.
class TmpdirSet {
  public:
    explicit TmpdirSet(const fs::path& value) {
        const char* before = std::getenv("TMPDIR");
        m_before = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSet() {
        if (m_before) {
            ::setenv("TMPDIR", m_before->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TmpdirSet(const TmpdirSet&) = delete;
    TmpdirSet& operator=(const TmpdirSet&) = delete;

  private:
    std::optional<std::string> m_before;
};

TEST_F(SpoolCopying, NoDirectoryToCopyIntoIsNotedAndNothingRead) {
    const fs::path nowhere = spool().parent_path() / "no-such-directory";
    SpoolRead got;
    {
        const TmpdirSet unusable(nowhere);
        got = read();
    }
    EXPECT_TRUE(got.bodies.empty());
    EXPECT_EQ(spool_read_notes(got),
              std::vector<std::string>{fmt::format(
                  "the suite did not read the spool: cannot make a directory to copy it into: "
                  "cannot create a temporary directory in TMPDIR '{}': No such file or directory",
                  nowhere.string())});
}

// errno holds whatever the caller's last failed call left there: an EINTR there is no read the
// copy must try again, neither one that got bytes nor the one that finds the end. The spool has
// all three files beside it, so that no look that finds nothing sets errno on the way.
TEST_F(SpoolCopying, ACopyIsNotHeldUpByAnEintrTheCallerLeft) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        put_bytes(beside(suffix), "");
    }
    const int end = support::testing::run_refusing({}, k_bound, [&] {
        errno = EINTR;
        return read_whole(read()) ? 0 : 1;
    });
    EXPECT_EQ(end, 0) << (end == support::testing::k_did_not_end ? "the copy did not end" : "");
}

/// What to do with one call that the filter of run_deciding() stopped: fail it with the errno
/// given, or (0) let it run.
using Decide = std::function<int(const seccomp_notif&)>;

/// Runs `body` in a forked child in which each call that `watched` names (its `error` aside)
/// waits for `decide`, which a thread of the child's own runs for it: unlike refuse_calls(), a
/// decision may differ from one call to the next, and may change the world before the call goes
/// on. The child's exit
/// code, k_no_filter when the kernel takes no such filter, k_did_not_end.
template <typename Body>
int run_deciding(const support::testing::RefusedCall& watched, Decide decide, Body&& body) {
    return support::testing::run_in_plain_child(k_bound, [&]() -> int {
        seccomp_notif_sizes sizes{};
        if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
            return support::testing::k_no_filter;
        }
        // The thread that decides starts before the filter, which then holds only this thread
        // (and the processes it starts): the decisions are never stopped themselves.
        std::promise<int> listening;
        std::thread deciding([&decide, &sizes, listener = listening.get_future()]() mutable {
            const int fd = listener.get();
            if (fd < 0) {
                return;
            }
            std::vector<std::byte> request(
                std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
            std::vector<std::byte> response(
                std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
            for (;;) {
                std::fill(request.begin(), request.end(), std::byte{0});
                auto* asked = reinterpret_cast<seccomp_notif*>(request.data());
                if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, asked) != 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;  // the caller is gone, or the listener is
                }
                std::fill(response.begin(), response.end(), std::byte{0});
                auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
                answer->id = asked->id;
                if (const int error = decide(*asked); error != 0) {
                    answer->error = -error;
                } else {
                    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                }
                // A call whose caller was killed meanwhile is no longer waiting: nothing to do.
                static_cast<void>(::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, answer));
            }
        });
        deciding.detach();  // ends with the child, which _exits after the body
        const int fd = support::testing::hold_calls({&watched, 1});
        listening.set_value(fd);
        if (fd < 0) {
            return support::testing::k_no_filter;
        }
        return body();
    });
}

/// The copy's reads of the spool: pieces of up to 1 MiB, the only reads this large here (the
/// suite's side of the reader's pipe reads 64 KiB at a time).
const support::testing::RefusedCall k_copy_reads{SYS_read, 0, 2, ~0U, std::uint32_t{128} << 10,
                                                 true};

TEST_F(SpoolCopying, ARefusedReadOfTheSpoolIsNotedAndNothingRead) {
    const int end = run_deciding(
        k_copy_reads, [](const seccomp_notif&) { return EIO; },
        [&] {
            const SpoolRead got = read();
            return got.bodies.empty() &&
                           spool_read_notes(got) ==
                               std::vector<std::string>{"the suite did not read the spool: " +
                                                        spool().string() + ": Input/output error"}
                       ? 0
                       : 1;
        });
    EXPECT_EQ(end, 0) << (end == support::testing::k_did_not_end ? "the copy did not end"
                                                                 : "another note, or a read");
}

// A read of a regular file that a signal interrupts (one over a network, say) is tried again:
// the copy is whole.
TEST_F(SpoolCopying, AnInterruptedReadOfTheSpoolIsTriedAgain) {
    std::atomic<int> interrupted{0};
    const int end = run_deciding(
        k_copy_reads,
        [&](const seccomp_notif&) { return interrupted.fetch_add(1) == 0 ? EINTR : 0; },
        [&] {
            const bool whole = read_whole(read());
            return interrupted.load() == 0 ? 2 : whole ? 0 : 1;
        });
    EXPECT_EQ(end, 0) << "1: not read whole, 2: no read was interrupted";
}

// A look at a file beside the spool that fails for another reason than its absence leaves the
// spool unread, and says why.
TEST_F(SpoolCopying, AFailedLookBesideTheSpoolIsNotedAndNothingRead) {
    const std::string journal = spool().filename().string() + "-journal";
    const int end = run_deciding(
        {SYS_statx, 0},
        [&](const seccomp_notif& asked) {
            // The path is in this process's memory when this process asks; the reader's own
            // looks go ahead.
            const auto* name = reinterpret_cast<const char*>(asked.data.args[1]);
            return static_cast<pid_t>(asked.pid) == ::getpid() && name != nullptr &&
                           std::string_view(name) == journal
                       ? EIO
                       : 0;
        },
        [&] {
            const SpoolRead got = read();
            return got.bodies.empty() &&
                           spool_read_notes(got) ==
                               std::vector<std::string>{"the suite did not read the spool: " +
                                                        beside("-journal") + ": Input/output error"}
                       ? 0
                       : 1;
        });
    EXPECT_EQ(end, 0) << "1: another note, or a read";
}

// The open of the spool that a walk reached: never blocking, never taking a terminal.
constexpr std::uint32_t k_reached_open_flags = O_NONBLOCK | O_NOCTTY;

TEST_F(SpoolCopying, ARefusedOpenOfTheSpoolIsNotedAndNothingRead) {
    const support::testing::RefusedCall refused[] = {
        {SYS_openat, EIO, 2, k_reached_open_flags, k_reached_open_flags}};
    const int end = support::testing::run_refusing(refused, k_bound, [&] {
        const SpoolRead got = read();
        return got.bodies.empty() &&
                       spool_read_notes(got) ==
                           std::vector<std::string>{"the suite did not read the spool: " +
                                                    spool().string() + ": Input/output error"}
                   ? 0
                   : 1;
    });
    EXPECT_EQ(end, 0) << "1: another note, or a read";
}

// The spool replaced by another file between the walk's look at it and the copy's open (the
// product still at work, or a hostile one) is not copied: what was opened is not what was seen.
TEST_F(SpoolCopying, ASpoolReplacedWhileOpenedIsNotRead) {
    const fs::path other = spool().parent_path() / "other.db";
    run_sql(other,
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
            "INSERT INTO messages VALUES (1, 'not what the walk saw', 0);");
    std::atomic<int> replaced{0};
    const int end = run_deciding(
        {SYS_openat, 0, 2, k_reached_open_flags, k_reached_open_flags},
        [&](const seccomp_notif&) {
            if (replaced.fetch_add(1) == 0) {
                fs::rename(other, spool());
            }
            return 0;
        },
        [&] {
            const SpoolRead got = read();
            return got.bodies.empty() &&
                           spool_read_notes(got) ==
                               std::vector<std::string>{
                                   "the suite did not read the spool: " + spool().string() +
                                   " changed while the suite opened it"}
                       ? 0
                       : 1;
        });
    EXPECT_EQ(end, 0) << "1: another note, or a read";
}

/// Whether `notes` is the one refusal of a copy that could not be written to the copy's
/// spool.db (in a directory of its own, named at random), for `error`.
bool copy_not_written(const std::vector<std::string>& notes, const std::string& error) {
    return notes.size() == 1 &&
           notes[0].starts_with("the suite did not read the spool: cannot copy it to ") &&
           notes[0].ends_with("/spool.db: " + error);
}

/// An error the copy's file cannot be made with, and whether it says that there is no room.
struct CreateErrorRow {
    int error;
    bool full;
};

[[maybe_unused]] void PrintTo(const CreateErrorRow& row, std::ostream* out) {
    *out << ::strerrorname_np(row.error);
}

class CopyNotMade : public SpoolCopying, public testing::WithParamInterface<CreateErrorRow> {};

// Out of room (blocks, inodes or quota), nobody can tell what the spool held: the case cannot
// judge it, and says why. Any other error only leaves the spool unread, as a refusal does.
TEST_P(CopyNotMade, IsNotedAndNothingReadAndOnlyWantOfRoomLeavesTheSpoolUnjudged) {
    const CreateErrorRow row = GetParam();
    const support::testing::RefusedCall refused[] = {
        {SYS_openat, row.error, 2, O_CREAT | O_EXCL, O_CREAT | O_EXCL}};
    const int end = support::testing::run_refusing(refused, k_bound, [&] {
        const SpoolRead got = read();
        if (!got.bodies.empty() ||
            !copy_not_written(spool_read_notes(got), support::error_text(row.error))) {
            return 1;
        }
        if (!row.full) {
            return got.cannot_judge.empty() ? 0 : 2;
        }
        const std::string start = "cannot judge the spool " + spool().string() +
                                  ": the suite could not copy it out of the sandbox because the "
                                  "file system is full (cannot copy it to ";
        const std::string end_text =
            "/spool.db: " + support::error_text(row.error) + "); the product may have filled it";
        return got.cannot_judge.starts_with(start) && got.cannot_judge.ends_with(end_text) ? 0 : 2;
    });
    EXPECT_EQ(end, 0) << "1: another note, or a read; 2: judged otherwise";
}

INSTANTIATE_TEST_SUITE_P(Errors, CopyNotMade,
                         testing::Values(CreateErrorRow{ENOSPC, true}, CreateErrorRow{EDQUOT, true},
                                         CreateErrorRow{EACCES, false}),
                         [](const testing::TestParamInfo<CreateErrorRow>& row) {
                             return std::string(::strerrorname_np(row.param.error));
                         });

// A file system really full: a small one of its own, filled to its last page before the copy,
// as a product that fills the suite's TMPDIR leaves it. The copy's write, not only its open,
// must say so.
TEST(SpoolCopyOnAFullFileSystem, LeavesTheSpoolUnjudgedAndSaysWhy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system of the test's own needs root";
    }
    // Before any directory is made: one pinned before the move lies on another mount by id.
    if (const int error = support::testing::enter_own_mount_namespace(); error != 0) {
        GTEST_SKIP() << "no private mount namespace here (a chroot, say): "
                     << std::strerror(error);
    }
    const support::TempDir scratch = support::TempDir::create("spool-full-");
    const fs::path home = scratch.path() / "home";
    const fs::path spool = home / ".zor" / "veskery" / "agent" / "spool.db";
    run_sql(spool, k_event_spool);
    const fs::path small = scratch.path() / "small";
    fs::create_directory(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    struct Unmount {
        const fs::path& point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } const unmount{small};
    {
        std::ofstream filler(small / "filler", std::ios::binary);
        const std::string chunk(4096, 'f');
        // 256 KiB of room: the bound only keeps a mount that ignored its size from going on.
        for (int i = 0; i < 1024 && filler.write(chunk.data(), chunk.size()); ++i) {
        }
    }
    SpoolRead got;
    {
        const TmpdirSet full(small);
        got = pending_spool_bodies(home, "agent");
    }
    EXPECT_TRUE(got.bodies.empty());
    EXPECT_TRUE(got.cannot_judge.starts_with(
        "cannot judge the spool " + spool.string() +
        ": the suite could not copy it out of the sandbox because the file system is full "
        "(cannot copy it to " +
        small.string() + "/spool-copy-"))
        << got.cannot_judge;
    EXPECT_TRUE(got.cannot_judge.ends_with(
        "/spool.db: No space left on device); the product may have filled it"))
        << got.cannot_judge;
    // The copy's own directory went with the read; the filler is all there is.
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);
}

// Under a file-size limit (the mutation pass's, say) smaller than the spool, the copy is cut: a
// cut copy is not read as if it were the spool.
TEST_F(SpoolCopying, ACopyCutByAFileSizeLimitIsNotedAndNothingRead) {
    run_sql(spool(), "INSERT INTO messages VALUES (2, printf('%.*c', 300000, 'x'), 0)");
    const int end = support::testing::run_in_plain_child(k_bound, [&] {
        const rlimit small{65536, 65536};
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &small) != 0) {
            return 2;
        }
        const SpoolRead got = read();
        return got.bodies.empty() && copy_not_written(spool_read_notes(got), "File too large") ? 0
                                                                                               : 1;
    });
    EXPECT_EQ(end, 0) << "1: another note, or a read; 2: no limit";
}

// A close of the copy that fails (a write error the file system reported late) loses the copy.
TEST_F(SpoolCopying, ACopyWhoseCloseFailsIsNotedAndNothingRead) {
    const int end = run_deciding(
        {SYS_close, 0},
        [](const seccomp_notif& asked) {
            if (static_cast<pid_t>(asked.pid) != ::getpid()) {
                return 0;
            }
            // No link to read (a descriptor already closed): no file of the copy's.
            std::error_code no_link;
            const fs::path closed = fs::read_symlink(
                fmt::format("/proc/self/fd/{}", static_cast<int>(asked.data.args[0])), no_link);
            return closed.filename() == "spool.db" &&
                           closed.parent_path().filename().string().starts_with("spool-copy-")
                       ? EIO
                       : 0;
        },
        [&] {
            const SpoolRead got = read();
            return got.bodies.empty() &&
                           copy_not_written(spool_read_notes(got), "Input/output error")
                       ? 0
                       : 1;
        });
    EXPECT_EQ(end, 0) << "1: another note, or a read";
}

}  // namespace
