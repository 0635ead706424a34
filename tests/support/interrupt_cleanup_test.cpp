// Interrupt cleanup and orphan reaping, seen from outside: a program that gets an interrupt, and
// a daemon a run's child leaves behind.

#include "interrupt_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "command.hpp"
#include "refused_calls.hpp"
#include "subreaper.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_safety_net;
using testing::grandchild_pid;
using testing::time_of;
using testing::wait_until_gone;
using testing::write_file;

/// Reads from `fd` until `lines` newlines have come, the end, or the safety-net bound.
std::string read_lines(int fd, int lines, std::chrono::milliseconds bound) {
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::count(text.begin(), text.end(), '\n') < lines) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

/// The interrupt target running with its TempDir and its hanging child.
struct RunningTarget {
    ChildProcess process;
    UniqueFd output;
    std::string dir;
    int child = 0;
};

/// Starts the interrupt target with `args`, through `/bin/sh -c <prelude>; exec ...` when a
/// prelude is given (to start it with a signal ignored, say), and waits until it reports its
/// directory and child.
RunningTarget start_target(const std::vector<std::string>& args, const std::string& prelude) {
    const PipeEnds input = make_cloexec_pipe();
    PipeEnds output = make_cloexec_pipe();
    SpawnRequest request;
    if (prelude.empty()) {
        request.program = INTERRUPT_TARGET_PATH;
        request.args = args;
    } else {
        request.program = "/bin/sh";
        request.args = {"-c", prelude + "; exec \"$0\" \"$@\"", INTERRUPT_TARGET_PATH};
        request.args.insert(request.args.end(), args.begin(), args.end());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        request.environment.emplace_back(*entry);
    }
    request.stdin_fd = input.read.get();
    request.stdout_fd = output.write.get();
    request.stderr_fd = output.write.get();  // its complaints show up in the report below
    RunningTarget target{ChildProcess::spawn(request), std::move(output.read), {}, 0};
    output.write.reset();  // only the target may hold it, or the report never ends

    const std::string text = read_lines(target.output.get(), 2, k_safety_net);
    std::istringstream lines(text);
    if (!std::getline(lines, target.dir) || !(lines >> target.child)) {
        ADD_FAILURE() << "the target said: " << text;
    }
    return target;
}

void expect_died_by(RunningTarget& target, int sig) {
    const ExitStatus status = target.process.reap();
    EXPECT_FALSE(status.exit_code.has_value()) << "exit code " << *status.exit_code;
    EXPECT_EQ(status.term_signal, std::optional<int>(sig));
    EXPECT_FALSE(target.dir.empty() || std::filesystem::exists(target.dir)) << target.dir;
    EXPECT_TRUE(target.child > 0 && wait_until_gone(target.child, k_safety_net))
        << "child " << target.child << " lives";
}

class InterruptCleanup : public ::testing::TestWithParam<int> {};

TEST_P(InterruptCleanup, KillsChildrenRemovesTempDirsAndDiesByTheSignal) {
    const int sig = GetParam();
    RunningTarget target = start_target({WRITE_PID_THEN_HANG_PATH}, "");
    ASSERT_TRUE(std::filesystem::is_directory(target.dir)) << target.dir;
    // A pid /proc could not tell is -1, and kill(-1, ...) as root signals every process.
    ASSERT_GT(target.process.pid(), 0);
    ASSERT_EQ(::kill(target.process.pid(), sig), 0);
    expect_died_by(target, sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptCleanup, ::testing::ValuesIn(clean_up_signals()),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return support::signal_name(row.param);
                         });

TEST(InterruptCleanupCause, PipeSignalFromAWriteInAnotherThreadStillCleansUp) {
    RunningTarget target = start_target({WRITE_PID_THEN_HANG_PATH, "--write-to-closed-pipe"}, "");
    expect_died_by(target, SIGPIPE);
}

TEST(InterruptCleanupCause, SignalIgnoredAtStartStaysIgnored) {
    RunningTarget target = start_target({WRITE_PID_THEN_HANG_PATH}, "trap '' HUP");
    // A pid /proc could not tell is -1, and kill(-1, ...) as root signals every process.
    ASSERT_GT(target.process.pid(), 0);
    ASSERT_EQ(::kill(target.process.pid(), SIGHUP), 0);
    // Still running: it neither cleaned up nor died. A clean-up would be done within the bound.
    pollfd watch{target.process.exit_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&watch, 1, 300), 0) << "the target ended on an ignored SIGHUP";
    EXPECT_TRUE(std::filesystem::is_directory(target.dir)) << target.dir;
    // A pid /proc could not tell is -1, and kill(-1, ...) as root signals every process.
    ASSERT_GT(target.process.pid(), 0);
    ASSERT_EQ(::kill(target.process.pid(), SIGTERM), 0);
    expect_died_by(target, SIGTERM);
}

TEST(OrphanSweep, DaemonThatLeftTheGroupIsKilledAndReapedBeforeTheRunReturns) {
    become_child_subreaper();
    Command command(LEAVE_GRANDCHILD_PATH);
    command.args({"--setsid"}).timeout(60s);
    RunOutcome outcome;
    const auto took = time_of([&] { outcome = command.run_and_capture(); });
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    EXPECT_LT(took, k_safety_net);
    const pid_t daemon = grandchild_pid(outcome.stdout_bytes);
    ASSERT_GT(daemon, 0) << outcome.stdout_bytes;
    // Not even a zombie is left: the sweep reaped it before the run returned.
    errno = 0;
    EXPECT_EQ(::kill(daemon, 0), -1) << "daemon " << daemon << " is still there";
    EXPECT_EQ(errno, ESRCH);
}

TEST(InterruptCleanupSignals, AreTheCatchableEndingSignalsButTheFourThreadFaults) {
    std::set<int> expected{SIGHUP,  SIGINT,  SIGTERM,   SIGQUIT, SIGPIPE,   SIGUSR1,
                           SIGUSR2, SIGALRM, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF,
                           SIGPWR,  SIGIO,   SIGSTKFLT, SIGSYS,  SIGTRAP};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        expected.insert(sig);
    }
    const std::span<const int> listed = clean_up_signals();
    EXPECT_EQ(std::set<int>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), expected.size()) << "a signal is listed twice";
}

TEST(InterruptCleanupSignals, NamesFitATestsName) {
    // Glibc keeps two real-time signals for itself, so SIGRTMIN + 29 is the last but SIGRTMAX.
    ASSERT_EQ(SIGRTMAX - SIGRTMIN, 30);
    const std::pair<int, std::string> rows[] = {
        {SIGHUP, "HUP"},
        {SIGTERM, "TERM"},
        {SIGRTMIN, "RTMIN"},
        {SIGRTMIN + 1, "RTMIN_1"},
        {SIGRTMIN + 29, "RTMIN_29"},
        {SIGRTMAX, "RTMAX"},
        {0, "SIG0"},  // no signal has the number 0, so it has no abbreviation
    };
    for (const auto& [sig, name] : rows) {
        EXPECT_EQ(signal_name(sig), name) << sig;
    }
}

/// Whether `sig` is ignored in this process now.
bool ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

TEST(InterruptCleanupCause, FileSizeSignalOfAWriteInAnotherThreadCleansUpAndDiesByIt) {
    const TempDir scratch = TempDir::create("support-interrupt-fsize-");
    PipeEnds report = make_cloexec_pipe();
    const int end = testing::run_in_plain_child(k_safety_net, [&] {
        install_interrupt_cleanup();
        const TempDir dir = TempDir::create("support-interrupt-fsize-dir-");
        if (write_all(report.write.get(), dir.path().string()) != 0) {
            return 2;
        }
        report.write.reset();
        // Past the file size limit, the write raises SIGXFSZ in this thread, not the waiter's.
        const rlimit none{0, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) {
            return 2;
        }
        const UniqueFd file(
            ::open((scratch.path() / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        static_cast<void>(!::write(file.get(), "x", 1));
        // The waiting thread ends the process meanwhile; past the bound the child is killed.
        std::this_thread::sleep_for(2 * k_safety_net);
        return 3;
    });
    report.write.reset();
    std::string dir;
    char buffer[512];
    for (ssize_t got; (got = ::read(report.read.get(), buffer, sizeof buffer)) > 0;) {
        dir.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(end, 128 + SIGXFSZ) << "-1: the write's signal did not end the child";
    EXPECT_FALSE(dir.empty() || std::filesystem::exists(dir)) << dir;
}

TEST(InterruptCleanupCause, EverySignalIgnoredAtStartStaysIgnoredThoseOfAWriteToo) {
    const int end = testing::run_in_plain_child(k_safety_net, [] {
        for (const int sig : {SIGHUP, SIGPIPE, SIGXFSZ}) {
            ::signal(sig, SIG_IGN);
        }
        install_interrupt_cleanup();
        for (const int sig : {SIGHUP, SIGPIPE, SIGXFSZ}) {
            if (!ignored(sig)) {
                return sig;
            }
        }
        return ignored(SIGTERM) ? 1 : 0;
    });
    EXPECT_EQ(end, 0) << "1: SIGTERM is ignored; else the signal that is no longer ignored";
}

TEST(InterruptCleanupStart, AWaitingThreadThatCannotStartIsAnErrorAndLeavesNoSignalBlocked) {
    // Glibc starts a thread by clone3, or by clone where the kernel has no clone3.
    const testing::RefusedCall refused[] = {{SYS_clone3, EAGAIN}, {SYS_clone, EAGAIN}};
    const int end = testing::run_refusing(refused, k_safety_net, [] {
        try {
            install_interrupt_cleanup();
            return 1;
        } catch (const std::system_error& error) {
            if (error.code().value() != EAGAIN ||
                !std::string(error.what()).starts_with("cannot start the interrupt clean-up")) {
                return 2;
            }
        }
        sigset_t blocked;
        if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) {
            return 4;
        }
        for (const int sig : clean_up_signals()) {
            if (sigismember(&blocked, sig) == 1) {
                return 3;
            }
        }
        return 0;
    });
    EXPECT_EQ(end, 0) << "1: it started all the same, 2: another error, 3: a signal is left "
                         "blocked, 77: no filter";
}

TEST(InterruptCleanupGroup, AGrandchildInTheGroupOfARunsChildIsKilledToo) {
    // The run's child starts the hanging program in its own process group and waits for it, so
    // the pid reported is the grandchild's. Run without a PID namespace, only the kill of the
    // group reaches it: the target is no subreaper, so it would not sweep the orphan up either.
    const TempDir scratch = TempDir::create("support-interrupt-group-");
    const std::filesystem::path script = scratch.path() / "start_grandchild";
    write_file(script, "#!/bin/sh\n'" WRITE_PID_THEN_HANG_PATH "' \"$1\" &\nwait\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0) << std::strerror(errno);
    RunningTarget target = start_target({script.string()}, "");
    // A pid /proc could not tell is -1, and kill(-1, ...) as root signals every process.
    ASSERT_GT(target.process.pid(), 0);
    ASSERT_EQ(::kill(target.process.pid(), SIGTERM), 0);
    expect_died_by(target, SIGTERM);
    if (HasFailure() && target.child > 0) {
        ::kill(target.child, SIGKILL);  // the grandchild the clean-up left
    }
}

}  // namespace
}  // namespace support
