// The runner where the kernel refuses a call: without pidfd_open (before Linux 5.3) it waits for
// a direct child by polling instead, and where a namespace cannot be made it runs without one.
// Each row runs in a forked child of ours whose seccomp filter makes one system call fail with
// the errno that such a kernel, or a system at its limits, would give.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "forked_child.hpp"
#include "pidfd.hpp"
#include "refused_calls.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;
using test_common::k_safety_net;

/// Exit code of a row whose call was not refused.
constexpr int k_call_not_refused = 78;

struct Row {
    const char* name;
    // Runs in the child under the filter; 0 when the run's outcome is right.
    std::function<int()> check;
};

/// Runs `check` in a forked child of ours under `refusal`, bounded in time, and expects 0.
void expect_in_refusing_child(const testing::RefusedCall& refusal, const Row& row) {
    // A runner that loops where it should give up never ends: bounded here, not by ctest.
    const int end =
        testing::run_refusing(std::span(&refusal, 1), k_safety_net, [&row] { return row.check(); });
    ASSERT_NE(end, testing::k_did_not_end)
        << "the run in the child did not end within " << k_safety_net.count() << " s";
    ASSERT_NE(end, testing::k_no_filter) << "no seccomp filter";
    EXPECT_EQ(end, 0) << "78: the call was not refused, 79: the run threw, over 128: killed by a "
                         "signal; otherwise the row's own code";
}

class CommandWithoutPidfd : public ::testing::TestWithParam<Row> {};

TEST_P(CommandWithoutPidfd, ReachesTheSameOutcome) {
    expect_in_refusing_child({SYS_pidfd_open, ENOSYS}, GetParam());
}

RunOutcome run_direct(Command& command) {
    command.pid_namespace(false);
    return command.run_and_capture();
}

const Row k_pidfd_rows[] = {
    {"exit_code",
     [] {
         if (open_pidfd(::getpid()).valid() || errno != ENOSYS) {
             return k_call_not_refused;
         }
         Command command(EXIT_WITH_PATH);
         command.args({"exit", "3"}).timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.exit_code == 3 && !outcome.hit_time_limit ? 0 : 1;
     }},
    {"signal",
     [] {
         Command command(EXIT_WITH_PATH);
         command.args({"signal", "9"}).timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.term_signal == 9 && !outcome.exit_code ? 0 : 1;
     }},
    {"output_then_time_limit",
     [] {
         Command command(PRINT_THEN_HANG_PATH);
         command.args({"out", "err"}).timeout(300ms);
         const RunOutcome outcome = run_direct(command);
         return outcome.hit_time_limit && outcome.stdout_bytes == "out" &&
                        outcome.stderr_bytes == "err"
                    ? 0
                    : 1;
     }},
    {"late_output_in_the_grace",
     [] {
         Command command(LEAVE_LATE_WRITER_PATH);
         command.timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.exit_code == 0 && outcome.stdout_bytes == "late output\n" ? 0 : 1;
     }},
    // Both outputs closed before the child ends: no hang-up wakes the wait then, yet the end is
    // seen within the poll interval, not at the limit (which lies past the safety net).
    {"outputs_closed_before_the_end",
     [] {
         Command command("/bin/sh");
         command.args({"-c", "exec >&- 2>&-; sleep 0.1"}).timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.exit_code == 0 && !outcome.hit_time_limit ? 0 : 1;
     }},
    // Reaped by someone else: waitid fails with ECHILD, which is an error, not a reason to wait
    // on.
    {"reaped_elsewhere",
     [] {
         Command command(EXIT_WITH_PATH);
         command.args({"exit", "3"}).pid_namespace(false).timeout(k_generous_limit);
         RunningCommand run = command.start();
         int status = 0;
         if (::waitpid(run.pid(), &status, 0) != run.pid()) {
             return 2;
         }
         try {
             run.finish();
         } catch (const std::system_error& e) {
             return e.code() == std::errc::no_child_process ? 0 : 3;
         }
         return 1;
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandWithoutPidfd, ::testing::ValuesIn(k_pidfd_rows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

/// The PID namespace this process is in, as /proc names it.
std::string pid_namespace_of_self() {
    char target[128] = {};
    const ssize_t size = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

/// Whether `e` is the error of a run of `program` that could not start, with `error` as its code.
bool is_start_error(const std::system_error& e, int error, const char* program) {
    return e.code().value() == error &&
           std::string(e.what()).starts_with(std::string("cannot start '") + program + "'");
}

/// clone refuses a new PID namespace with `error`, though the probe at the suite's start made
/// one: errors that say none can be made here run the child without one, and errors that say the
/// system is out of processes or memory are the run's error.
struct NamespaceRefusal {
    const char* name;
    int error;
    bool runs_without;
};

class CommandNamespaceRefused : public ::testing::TestWithParam<NamespaceRefusal> {};

TEST_P(CommandNamespaceRefused, RunsWithoutOneOrFails) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so none is refused";
    }
    const NamespaceRefusal refusal = GetParam();
    const Row row{refusal.name, [refusal] {
                      Command command(REPORT_IDENTITY_PATH);
                      command.timeout(k_generous_limit);
                      try {
                          const RunOutcome outcome = command.run_and_capture();
                          const bool ours =
                              outcome.stdout_bytes.find("pidns " + pid_namespace_of_self() +
                                                        "\n") != std::string::npos;
                          return refusal.runs_without && outcome.exit_code == 0 && ours ? 0 : 1;
                      } catch (const std::system_error& e) {
                          return !refusal.runs_without &&
                                         is_start_error(e, refusal.error, REPORT_IDENTITY_PATH)
                                     ? 0
                                     : 2;
                      }
                  }};
    expect_in_refusing_child({SYS_clone, refusal.error, 0, CLONE_NEWPID, CLONE_NEWPID}, row);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandNamespaceRefused,
                         ::testing::Values(NamespaceRefusal{"not_permitted", EPERM, true},
                                           NamespaceRefusal{"not_supported", EINVAL, true},
                                           NamespaceRefusal{"namespace_limit", ENOSPC, true},
                                           NamespaceRefusal{"nesting_limit", EUSERS, true},
                                           NamespaceRefusal{"out_of_processes", EAGAIN, false},
                                           NamespaceRefusal{"out_of_memory", ENOMEM, false}),
                         [](const ::testing::TestParamInfo<NamespaceRefusal>& row) {
                             return std::string(row.param.name);
                         });

// Where no process can be made at all, the run fails with clone's error and names the program;
// so does a run in a namespace whose init cannot start the product (the init's clone, without a
// namespace of its own, refused as on a system out of processes).
struct CloneRefusal {
    const char* name;
    bool in_namespace;
    testing::RefusedCall refusal;
};

class CommandCloneRefused : public ::testing::TestWithParam<CloneRefusal> {};

TEST_P(CommandCloneRefused, IsTheRunsErrorNamingTheProgram) {
    const CloneRefusal& refused = GetParam();
    if (refused.in_namespace && !pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so there is no init to refuse";
    }
    const Row row{refused.name, [in_namespace = refused.in_namespace] {
                      Command command(EXIT_WITH_PATH);
                      command.args({"exit", "0"}).pid_namespace(in_namespace);
                      command.timeout(k_generous_limit);
                      try {
                          const RunOutcome outcome = command.run_and_capture();
                          return outcome.exit_code == 0 ? 3 : 1;  // 3: the clone was not refused
                      } catch (const std::system_error& e) {
                          return is_start_error(e, EAGAIN, EXIT_WITH_PATH) ? 0 : 2;
                      }
                  }};
    expect_in_refusing_child(refused.refusal, row);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandCloneRefused,
    ::testing::Values(CloneRefusal{"direct", false, {SYS_clone, EAGAIN}},
                      CloneRefusal{
                          "in_the_namespace", true, {SYS_clone, EAGAIN, 0, CLONE_NEWPID, 0}}),
    [](const ::testing::TestParamInfo<CloneRefusal>& row) { return std::string(row.param.name); });

// A step the product's process takes before its exec that the kernel refuses is the run's error
// with the kernel's reason, naming the program: the loopback that cannot be brought up (where the
// product has a network namespace of its own), the out-of-memory score that cannot be written.
struct ProductStepRefusal {
    const char* name;
    testing::RefusedCall refusal;
    bool needs_network_namespace;
};

class CommandProductStepRefused : public ::testing::TestWithParam<ProductStepRefusal> {};

TEST_P(CommandProductStepRefused, IsTheRunsErrorWithTheKernelsReason) {
    const ProductStepRefusal& refused = GetParam();
    if (refused.needs_network_namespace && !isolation().network) {
        GTEST_SKIP() << "no network namespace here, so the product's loopback is the host's";
    }
    const TempDir sandbox = TempDir::create("support-refused-step-");
    const Row row{refused.name, [&refused, &sandbox] {
                      Command command(TRY_ESCAPE_PATH);
                      command.args({"report"}).confine_writes({sandbox.path()});
                      command.timeout(k_generous_limit);
                      try {
                          const RunOutcome outcome = command.run_and_capture();
                          return outcome.exit_code == 0 ? 3 : 1;  // 3: the step was not refused
                      } catch (const std::system_error& e) {
                          return is_start_error(e, refused.refusal.error, TRY_ESCAPE_PATH) ? 0 : 2;
                      }
                  }};
    expect_in_refusing_child(refused.refusal, row);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandProductStepRefused,
    ::testing::Values(
        ProductStepRefusal{"loopback_up", {SYS_ioctl, ENODEV, 1, ~0U, SIOCSIFFLAGS}, true},
        // The score's four bytes: the runner's reports and identity maps are longer.
        ProductStepRefusal{"oom_score", {SYS_write, EDQUOT, 2, ~0U, 4}, false}),
    [](const ::testing::TestParamInfo<ProductStepRefusal>& row) {
        return std::string(row.param.name);
    });

// Where no process can be made, a forked child cannot be either: start() throws fork's error.
TEST(ForkedChildForkRefused, ThrowsForksError) {
    const Row row{"fork", [] {
                      try {
                          const ForkedChild child = ForkedChild::start([] { return 0; });
                          return child.pid() > 0 ? 3 : 1;  // 3: the fork was not refused
                      } catch (const std::system_error& e) {
                          return e.code() == std::errc::resource_unavailable_try_again ? 0 : 2;
                      }
                  }};
    expect_in_refusing_child({SYS_clone, EAGAIN}, row);
}

/// A way the init may have to close the runner's descriptors, and the calls refused to show it.
struct InitClosing {
    const char* name;
    std::vector<testing::RefusedCall> refused;
};

class CommandInitClosing : public ::testing::TestWithParam<InitClosing> {};

/// Whether every call of `row` is refused as the row says: the directory's open, close_range.
bool refused_as_said(const InitClosing& row) {
    for (const testing::RefusedCall& call : row.refused) {
        const bool refused =
            call.call == SYS_close_range
                ? ::syscall(SYS_close_range, 1000U, 1000U, 0U) != 0 && errno == call.error
                : ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) < 0 &&
                      errno == call.error;
        if (!refused) {
            return false;
        }
    }
    return true;
}

// However the init has to close descriptors (by ranges, without /proc; by listing /proc/self/fd
// where the kernel has no close_range; one by one where it has neither), it closes every one but
// its channels and the product's streams: neither the runner's own standard streams nor its
// close-on-exec descriptors stay in the init, and the run goes on.
TEST_P(CommandInitClosing, ClosesTheRunnersDescriptors) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    const InitClosing& row = GetParam();
    const int end = testing::run_refusing(row.refused, k_safety_net, [&row]() -> int {
        if (!refused_as_said(row)) {
            return k_call_not_refused;
        }
        // At 9 and 10 close-on-exec, as the runner's own pipes are.
        const int streams = ::memfd_create("runner-streams", 0);
        if (streams < 0 || ::dup2(streams, 0) != 0 || ::dup2(streams, 1) != 1 ||
            ::dup2(streams, 2) != 2 || ::dup3(streams, 9, O_CLOEXEC) != 9 ||
            ::dup3(streams, 10, O_CLOEXEC) != 10 || ::close(streams) != 0) {
            return 4;
        }
        Command command(PRINT_THEN_HANG_PATH);
        command.args({"out", "err"}).timeout(k_generous_limit);
        RunningCommand run = command.start();
        // Closed before the product was started, which is when its id reached us.
        const pid_t init = testing::parent_of(run.pid());
        if (init <= 0 || init == ::getpid()) {
            return 2;
        }
        int held = 0;
        // Read one by one: listing the directory may be what is refused.
        for (int fd = 0; fd < 1024; ++fd) {
            char target[64] = {};
            const std::string link = "/proc/" + std::to_string(init) + "/fd/" + std::to_string(fd);
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).starts_with("/memfd:runner-streams")) {
                held = 1;
            }
        }
        static_cast<void>(run.finish(0ms));
        return held;
    });
    ASSERT_NE(end, testing::k_did_not_end)
        << "the run in the child did not end within " << k_safety_net.count() << " s";
    ASSERT_NE(end, testing::k_no_filter) << "no seccomp filter";
    EXPECT_EQ(end, 0) << "1: the init holds one of the runner's descriptors, 78: a call was not "
                         "refused, 79: the run threw, over 128: killed by a signal";
}

const testing::RefusedCall k_no_listing{SYS_openat, EACCES, 2, O_DIRECTORY, O_DIRECTORY};
const testing::RefusedCall k_no_close_range{SYS_close_range, ENOSYS};

INSTANTIATE_TEST_SUITE_P(
    Refused, CommandInitClosing,
    ::testing::Values(InitClosing{"no_listing", {k_no_listing}},
                      InitClosing{"no_close_range", {k_no_close_range}},
                      InitClosing{"neither", {k_no_close_range, k_no_listing}}),
    [](const ::testing::TestParamInfo<InitClosing>& row) { return std::string(row.param.name); });

class CommandWithoutCloseRange : public ::testing::TestWithParam<int> {};

// Where the kernel has no close_range (ENOSYS before Linux 5.9, EINVAL for its close-on-exec flag
// before 5.11), the child marks each descriptor above its streams close-on-exec on its own: a
// runner's descriptor that an exec would pass on reaches no product, and its three streams stay.
TEST_P(CommandWithoutCloseRange, ChildInheritsNoDescriptorOfTheRunner) {
    const testing::RefusedCall refused{SYS_close_range, GetParam()};
    const int end = testing::run_refusing(std::span(&refused, 1), k_safety_net, []() -> int {
        if (::syscall(SYS_close_range, 1000U, 1000U, 0U) == 0) {
            return k_call_not_refused;
        }
        // As a caller's `3>>file` leaves one.
        const UniqueFd inheritable(::fcntl(2, F_DUPFD, 3));
        if (!inheritable) {
            return 4;
        }
        Command command(REPORT_OPEN_FDS_PATH);
        command.timeout(k_generous_limit);
        const RunOutcome outcome = command.run_and_capture();
        if (outcome.stdout_bytes.find("end\n") == std::string::npos) {
            return 2;
        }
        return outcome.stdout_bytes == "end\n" && outcome.exit_code == 0 ? 0 : 1;
    });
    ASSERT_NE(end, testing::k_did_not_end)
        << "the run in the child did not end within " << k_safety_net.count() << " s";
    ASSERT_NE(end, testing::k_no_filter) << "no seccomp filter";
    EXPECT_EQ(end, 0) << "1: the child saw a descriptor above 2, 2: its output was lost, 78: the "
                         "call was not refused, 79: the run threw, over 128: killed by a signal";
}

INSTANTIATE_TEST_SUITE_P(Refused, CommandWithoutCloseRange, ::testing::Values(ENOSYS, EINVAL),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == ENOSYS ? "enosys" : "einval");
                         });

// A wait that fails for good (poll refused with ENOMEM, as when the kernel cannot allocate what
// the wait needs) is the run's error naming the program, not a run that waits on blind.
TEST(CommandWaitRefused, IsTheRunsErrorNamingTheProgram) {
    const Row row{
        "wait", [] {
            Command command(EXIT_WITH_PATH);
            command.args({"exit", "0"}).timeout(k_generous_limit);
            try {
                static_cast<void>(command.run_and_capture());
            } catch (const std::system_error& e) {
                return e.code() == std::errc::not_enough_memory &&
                               std::string(e.what()).starts_with(std::string("cannot wait for '") +
                                                                 EXIT_WITH_PATH + "'")
                           ? 0
                           : 2;
            }
            return 1;
        }};
    // The runner waits in poll, which the C library makes with the poll system call where the
    // kernel has one (x86-64) and with ppoll where it has not (arm64).
#ifdef SYS_poll
    expect_in_refusing_child({SYS_poll, ENOMEM}, row);
#else
    expect_in_refusing_child({SYS_ppoll, ENOMEM}, row);
#endif
}

/// The bytes write_bytes puts on each stream it writes.
std::string write_bytes_pattern(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

// Where a pipe cannot be asked how many bytes it holds (the ioctl refused), the outputs are read
// in small reads instead: still whole and in order up to the cap, and counted past it.
TEST(CommandPipeCountRefused, OutputsAreStillReadWholeUpToTheCap) {
    const Row row{
        "count_refused", [] {
            const PipeEnds pipe = make_cloexec_pipe();
            int count = 0;
            if (::ioctl(pipe.read.get(), FIONREAD, &count) == 0 || errno != ENOTTY) {
                return k_call_not_refused;
            }
            struct Case {
                std::size_t count;
                std::size_t cap;
            };
            for (const Case& c : {Case{1, 100}, Case{70'000, 100'000}, Case{100'000, 1000}}) {
                Command command(WRITE_BYTES_PATH);
                command.args({"both", std::to_string(c.count)})
                    .capture_cap(c.cap)
                    .timeout(k_generous_limit);
                const RunOutcome outcome = command.run_and_capture();
                const std::size_t kept = std::min(c.count, c.cap);
                const std::string pattern = write_bytes_pattern(kept);
                if (outcome.exit_code != 0 || outcome.stdout_bytes != pattern ||
                    outcome.stderr_bytes != pattern || outcome.stdout_dropped != c.count - kept ||
                    outcome.stderr_dropped != c.count - kept) {
                    return 1;
                }
            }
            return 0;
        }};
    expect_in_refusing_child({SYS_ioctl, ENOTTY}, row);
}

/// Whether `pid` is stopped (state T in /proc), waiting at most the safety net.
bool stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + k_safety_net;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(") ");
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A read of an output that fails after earlier ones worked ends that stream with exactly the
// bytes read before: nothing of the failed read is kept, not even one byte. The child writes
// "abc", stops itself until the filter is in place, then writes 777 bytes, whose read fails.
TEST(CommandFailedRead, KeepsExactlyTheBytesReadBefore) {
    const int end = testing::run_in_plain_child(k_safety_net, []() -> int {
        Command command("/bin/sh");
        command.args({"-c", "printf abc; kill -STOP $$; exec \"$0\" out 777", WRITE_BYTES_PATH})
            .pid_namespace(false)
            .timeout(k_generous_limit);
        RunningCommand run = command.start();
        const bool started =
            run.wait_for([](const RunOutcome& so_far) { return so_far.stdout_bytes == "abc"; },
                         k_generous_limit);
        if (!started || !stopped(run.pid())) {
            return 2;
        }
        // Only reads of the 777 bytes, or more, fail: a shorter one (the first was 3) works.
        const testing::RefusedCall refused{SYS_read, EIO, 2, ~0U, 777, true};
        if (!testing::refuse_calls({&refused, 1})) {
            return testing::k_no_filter;
        }
        ::kill(run.pid(), SIGCONT);
        const RunOutcome outcome = run.finish();
        return outcome.stdout_bytes == "abc" && outcome.stdout_dropped == 0 ? 0 : 1;
    });
    ASSERT_NE(end, testing::k_no_filter) << "no seccomp filter";
    EXPECT_EQ(end, 0) << "1: more or other bytes kept, 2: the child did not stop after \"abc\"";
}

}  // namespace
}  // namespace support
