// What the suite reads of a file that the product changes while the suite reads it: swapped for
// another between the walk and the open, grown between the open and the read, or one the kernel
// will not open. Each test runs the read in a forked child in which the call at that moment waits
// for a thread of the child that first makes the change (a seccomp filter that hands the call to
// a supervisor) or fails (refused_calls.hpp), so that what would be a race happens every time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "refused_calls.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace suite;
using support::error_text;
using support::testing::RefusedCall;
using test_common::k_safety_net;

/// Makes this thread's calls `call` (whose argument `arg` masked with `mask` is `value`) wait
/// for a supervisor thread, which runs `change` at the first of them and then lets each go on as
/// it was made; with `call.error` set, the first one fails with that errno instead, and only the
/// later ones go on. With `on_file` set, only a call whose first argument is a descriptor of that
/// file counts as the first (so that a read of the sanitizer runtime's own does not). The
/// supervisor runs until the process ends. False when the filter cannot be set up.
bool change_before_call(
    const RefusedCall& call, const fs::path& on_file = {}, std::function<void()> change = [] {}) {
    // The supervisor is started first: a filter applies only to the thread that installs it
    // (and to the threads that thread starts later), so the supervisor's own calls go through.
    // Shared, since the supervisor outlives this call.
    const auto listener = std::make_shared<std::atomic<int>>(-1);
    // As the kernel names it: a temporary directory may be reached through a link.
    std::thread supervisor([listener, error = call.error,
                            on_file = on_file.empty() ? on_file : fs::weakly_canonical(on_file),
                            change = std::move(change)] {
        int fd = -1;
        while ((fd = listener->load()) == -1) {
            std::this_thread::yield();
        }
        bool changed = false;
        for (;;) {
            seccomp_notif request{};
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                if (errno == EINTR || errno == ENOENT) {
                    continue;  // ENOENT: the waiting call was interrupted; wait for the next one
                }
                return;
            }
            seccomp_notif_resp response{};
            response.id = request.id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            const auto of_the_file = [&request, &on_file] {
                const fs::path fd_link = fmt::format("/proc/{}/fd/{}", request.pid,
                                                     static_cast<int>(request.data.args[0]));
                std::error_code unreadable;
                return on_file.empty() || fs::read_symlink(fd_link, unreadable) == on_file;
            };
            if (!changed && of_the_file()) {
                change();
                changed = true;
                if (error != 0) {
                    response.flags = 0;
                    response.error = -error;
                }
            }
            // A response that fails leaves the call waiting: the test's bound then ends the child.
            static_cast<void>(::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response));
        }
    });
    supervisor.detach();  // blocked in its ioctl until the child _exits
    const int fd = support::testing::hold_calls({&call, 1});
    listener->store(fd < 0 ? -2 : fd);
    return fd >= 0;
}

/// Runs `body` in a forked child after `prepare` (which may install a filter) and gives what it
/// said: the text it returned, or the message of the StepFailure it ended with.
template <typename Prepare, typename Body>
std::string said_by_child(Prepare&& prepare, Body&& body) {
    support::PipeEnds said = support::make_cloexec_pipe();
    const int end = support::testing::run_in_plain_child(k_safety_net, [&] {
        if (!prepare()) {
            return support::testing::k_no_filter;
        }
        std::string text;
        try {
            text = body();
        } catch (const StepFailure& failure) {
            text = std::string("StepFailure: ") + failure.what();
        }
        // A few hundred bytes: the pipe holds them without a reader.
        return support::write_all(said.write.get(), text) == 0 ? 0 : 1;
    });
    said.write.reset();
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(said.read.get(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(end, 0) << "77: no filter, 79: the body threw, -1: it did not end";
    return text;
}

/// The open of the file to read (the walk opens its directories with O_PATH only).
const RefusedCall k_file_open{SYS_openat, 0, 2, O_NONBLOCK, O_NONBLOCK};

class SandboxRead : public testing::Test {
  protected:
    support::TempDir m_home = support::TempDir::create("fixture-home-");
    const fs::path m_file = m_home.path() / "live_context.md";
    const fs::path m_other = m_home.path() / "other.md";

    void SetUp() override { put_both(); }

    /// The file the walk sees, and the one a swap puts in its place.
    void put_both() const {
        support::testing::write_file(m_file, "as the walk saw it\n");
        support::testing::write_file(m_other, "put in its place\n");
    }

    std::string failure(std::string_view why) const {
        return fmt::format("StepFailure: cannot read {}: {}", m_file.string(), why);
    }
};

TEST_F(SandboxRead, AFileSwappedForAnotherBeforeItIsOpenedIsNotRead) {
    const auto swap = [this] {
        return change_before_call(k_file_open, {}, [this] { fs::rename(m_other, m_file); });
    };
    EXPECT_EQ(said_by_child(swap, [this] { return read_utf8_file(m_home.path(), m_file); }),
              failure("it changed while the suite opened it"));
    put_both();
    EXPECT_EQ(said_by_child(swap,
                            [this] {
                                // The listing beside it may name either file: only the first
                                // note is the file's own.
                                return context_file_notes(m_home.path(), m_file).at(0);
                            }),
              fmt::format("the context file {} holds 19 bytes; its first lines:\n(it changed "
                          "while the suite opened it)",
                          m_file.string()));
}

TEST_F(SandboxRead, AFileTheKernelWillNotOpenSaysWhy) {
    const RefusedCall refused[] = {{SYS_openat, EIO, 2, O_NONBLOCK, O_NONBLOCK}};
    const auto refuse = [&refused] { return support::testing::refuse_calls(refused); };
    EXPECT_EQ(said_by_child(refuse, [this] { return read_utf8_file(m_home.path(), m_file); }),
              failure(error_text(EIO)));
    EXPECT_EQ(
        said_by_child(refuse, [this] { return context_file_notes(m_home.path(), m_file).at(0); }),
        fmt::format("the context file {} holds 19 bytes; its first lines:\n(cannot be "
                    "opened: {})",
                    m_file.string(), error_text(EIO)));
}

TEST_F(SandboxRead, AnEmptyFileReadsAsNoText) {
    support::testing::write_file(m_file, "");
    EXPECT_EQ(read_utf8_file(m_home.path(), m_file), "");
}

/// A read whose first call fails once with `error` (EINTR: interrupted; EIO: the disk's error),
/// of a file that holds `content`: what read_utf8_file() gives and what the context file's note
/// says of its first lines.
struct FailedReadRow {
    const char* name;
    int error;
    std::string_view content;
    /// What each gives when the error is EINTR; for EIO, each says why.
    std::string_view read;
    std::string_view lines;
};

void PrintTo(const FailedReadRow& row, std::ostream* out) {
    *out << row.name;
}

class SandboxReadFails : public SandboxRead, public testing::WithParamInterface<FailedReadRow> {};

TEST_P(SandboxReadFails, AnInterruptedReadIsMadeAgainAndAFailedOneSaysWhy) {
    const FailedReadRow& row = GetParam();
    support::testing::write_file(m_file, std::string(row.content).c_str());
    // After the failed call errno holds its error: a later read that succeeds leaves it so.
    const auto fail_once = [this, &row] {
        return change_before_call({SYS_read, row.error, 0, 0, 0}, m_file);
    };
    EXPECT_EQ(said_by_child(fail_once, [this] { return read_utf8_file(m_home.path(), m_file); }),
              row.error == EIO ? failure(error_text(EIO)) : std::string(row.read));
    const std::string lines = row.error == EIO
                                  ? fmt::format("(cannot be read: {})", error_text(EIO))
                                  : std::string(row.lines);
    const std::string note = lines.empty() ? " (none)" : "\n" + lines;
    EXPECT_EQ(said_by_child(fail_once,
                            [this] { return context_file_notes(m_home.path(), m_file).at(0); }),
              fmt::format("the context file {} holds {} bytes; its first lines:{}", m_file.string(),
                          row.content.size(), note));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SandboxReadFails,
    testing::Values(FailedReadRow{"interrupted", EINTR, "one\ntwo\n", "one\ntwo\n", "one\ntwo\n"},
                    FailedReadRow{"interrupted_empty", EINTR, "", "", ""},
                    FailedReadRow{"disk_error", EIO, "one\n", "", ""}),
    [](const testing::TestParamInfo<FailedReadRow>& row) { return std::string(row.param.name); });

struct GrowthRow {
    const char* name;
    /// The size the file is looked at and opened with, and the size it grows to between its
    /// open and its first read (the bytes past the text are sparse zeros, valid UTF-8).
    std::uint64_t start;
    std::uint64_t grown_to;
    /// Whether the read ends the case; else it gives all the file's bytes.
    bool fails;
};

void PrintTo(const GrowthRow& row, std::ostream* out) {
    *out << row.name;
}

class SandboxReadGrowth : public SandboxRead, public testing::WithParamInterface<GrowthRow> {};

TEST_P(SandboxReadGrowth, ReadsOnUpToTheBoundAndNoFurther) {
    const GrowthRow& row = GetParam();
    fs::resize_file(m_file, row.start);
    const auto grow = [this, &row] {
        return change_before_call({SYS_read, 0, 0, 0, 0}, m_file,
                                  [this, &row] { fs::resize_file(m_file, row.grown_to); });
    };
    const std::string said = said_by_child(grow, [this] {
        const std::string bytes = read_utf8_file(m_home.path(), m_file);
        const bool starts = bytes.starts_with("as the walk saw it\n");
        return fmt::format("read {} bytes{}", bytes.size(), starts ? "" : ", not the file's");
    });
    EXPECT_EQ(said, row.fails
                        ? failure(fmt::format("it grew past the {} bytes ({} MiB) the suite "
                                              "reads of a file while the suite read it",
                                              k_context_read_limit, k_context_read_limit >> 20))
                        : fmt::format("read {} bytes", row.grown_to));
}

// The buffer starts one byte past the size looked at and doubles: from 31 bytes it passes
// through every power of two, the bound (64 MiB) among them.
INSTANTIATE_TEST_SUITE_P(
    Table, SandboxReadGrowth,
    testing::Values(GrowthRow{"by_a_little", 31, 1000, false},
                    GrowthRow{"to_the_bound", 31, k_context_read_limit, false},
                    GrowthRow{"one_byte_past_the_bound", 31, k_context_read_limit + 1, true},
                    GrowthRow{"far_past_the_bound", 31, 3 * k_context_read_limit, true},
                    // Doubled, the buffer would reach past the bound at once.
                    GrowthRow{"from_half_the_bound_to_one_byte_past", k_context_read_limit / 2,
                              k_context_read_limit + 1, true}),
    [](const testing::TestParamInfo<GrowthRow>& row) { return std::string(row.param.name); });

}  // namespace
