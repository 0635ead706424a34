#include "command.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "child_process.hpp"
#include "interrupt_cleanup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "wait_status_linux.hpp"

extern char** environ;

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;
using test_common::k_safety_net;
using testing::split_nul_terminated;
using testing::time_of;

std::string describe(const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

TEST(CommandStart, MissingWorkingDirectoryThrowsNamingBoth) {
    const TempDir scratch = TempDir::create("support-command-");
    const std::filesystem::path absent = scratch.path() / "absent";
    Command command(EXIT_WITH_PATH);
    command.args({"exit", "0"}).current_dir(absent);
    EXPECT_SYSTEM_ERROR(command.run_and_capture(), std::errc::no_such_file_or_directory,
                        EXIT_WITH_PATH, absent.string());
}

// The steps before the child's exec are taken with the runner's own powers: the child of a runner
// that is root starts in a directory that only root may enter, with a namespace or without one.
TEST(CommandStart, ChildOfRootEntersADirectoryOnlyRootMayEnter) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may enter the directory";
    }
    const TempDir scratch = TempDir::create("support-command-");
    const std::filesystem::path closed = scratch.path() / "closed";
    std::filesystem::create_directory(closed);
    std::filesystem::permissions(closed, std::filesystem::perms::none);
    for (const bool in_namespace : {true, false}) {
        SCOPED_TRACE(in_namespace ? "in a namespace where one can be made" : "without one");
        Command command(EXIT_WITH_PATH);
        command.args({"exit", "0"})
            .current_dir(closed)
            .pid_namespace(in_namespace)
            .timeout(k_generous_limit);
        EXPECT_EQ(describe(command.run_and_capture().exit_code), "Some(0)");
    }
}

struct EndCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> exit_code;
    std::optional<int> term_signal;
};

class CommandEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(CommandEnd, ReportsExitCodeOrSignalNeverBoth) {
    const EndCase& row = GetParam();
    Command command(EXIT_WITH_PATH);
    command.args(row.args).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(describe(outcome.exit_code), describe(row.exit_code)) << outcome.stderr_bytes;
    EXPECT_EQ(describe(outcome.term_signal), describe(row.term_signal));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandEnd,
    ::testing::Values(EndCase{"exit_0", {"exit", "0"}, 0, {}},
                      EndCase{"exit_3", {"exit", "3"}, 3, {}},
                      EndCase{"exit_255", {"exit", "255"}, 255, {}},
                      EndCase{"sigterm", {"signal", std::to_string(SIGTERM)}, {}, SIGTERM},
                      EndCase{"sigkill", {"signal", std::to_string(SIGKILL)}, {}, SIGKILL}),
    [](const ::testing::TestParamInfo<EndCase>& row) { return row.param.name; });

/// Ignores every signal the suite catches and blocks them in the test thread, as a test process
/// may (a suite blocks them all in every thread), for one test.
class CommandSignalState : public ::testing::Test {
  protected:
    void SetUp() override {
        sigset_t caught;
        sigemptyset(&caught);
        for (const int sig : clean_up_signals()) {
            m_old_actions.emplace_back(sig, ::signal(sig, SIG_IGN));
            sigaddset(&caught, sig);
        }
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &caught, &m_old_mask), 0);
    }
    void TearDown() override {
        ::pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
        for (const auto& [sig, action] : m_old_actions) {
            ::signal(sig, action);
        }
    }

  private:
    std::vector<std::pair<int, sighandler_t>> m_old_actions;
    sigset_t m_old_mask{};
};

TEST_F(CommandSignalState, ChildGetsDefaultDispositionsAndAnEmptyMask) {
    for (const int sig : clean_up_signals()) {
        SCOPED_TRACE(signal_name(sig));
        Command command(EXIT_WITH_PATH);
        command.args({"signal", std::to_string(sig)}).timeout(k_generous_limit);
        const RunOutcome outcome = command.run_and_capture();
        EXPECT_EQ(describe(outcome.exit_code), "None");
        EXPECT_EQ(describe(outcome.term_signal), describe(sig));
    }
}

// Output that comes a byte at a time, with pauses between (a progress indicator), arrives whole:
// a read of a single byte is no end of the stream.
TEST(CommandVolume, OutputWrittenAByteAtATimeArrivesWhole) {
    Command command("/bin/sh");
    command
        .args(
            {"-c",
             "printf a; sleep 0.05; printf b; sleep 0.05; printf c >&2; sleep 0.05; printf d >&2"})
        .timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "ab");
    EXPECT_EQ(outcome.stderr_bytes, "cd");
}

/// Sets variables in the test process's environment for one test; the runner must pass them on.
class CommandInvocation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("SUPPORT_TEST_INHERITED", "kept as it was", 1), 0);
        ASSERT_EQ(::setenv("SUPPORT_TEST_REPLACED", "old value", 1), 0);
        ASSERT_EQ(::setenv("SUPPORT_TEST_UNSET", "left out", 1), 0);
    }
    void TearDown() override {
        ::unsetenv("SUPPORT_TEST_INHERITED");
        ::unsetenv("SUPPORT_TEST_REPLACED");
        ::unsetenv("SUPPORT_TEST_UNSET");
    }

    struct Seen {
        std::string cwd;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };

    static Seen parse(const std::string& report) {
        Seen seen;
        for (const std::string& item : split_nul_terminated(report)) {
            if (item.rfind("cwd=", 0) == 0) {
                seen.cwd = item.substr(4);
            } else if (item.rfind("arg=", 0) == 0) {
                seen.args.push_back(item.substr(4));
            } else if (item.rfind("env=", 0) == 0) {
                seen.env.push_back(item.substr(4));
            }
        }
        return seen;
    }

    static std::vector<std::string> entries_named(const Seen& seen, const std::string& name) {
        std::vector<std::string> values;
        for (const std::string& entry : seen.env) {
            if (entry.rfind(name + "=", 0) == 0) {
                values.push_back(entry.substr(name.size() + 1));
            }
        }
        return values;
    }
};

TEST_F(CommandInvocation, PassesArgumentsDirectoryAndEnvironment) {
    const TempDir dir = TempDir::create("support-invocation-");
    const std::vector<std::string> args{"two words", "", "--flag=value", "$HOME *"};
    Command command(REPORT_INVOCATION_PATH);
    command.args({args[0], args[1]})
        .args({args[2], args[3]})
        .current_dir(dir.path())
        .env("SUPPORT_TEST_ADDED", "new")
        .env("SUPPORT_TEST_REPLACED", "first replacement")
        .env("SUPPORT_TEST_REPLACED", "second replacement")
        // A name that is a prefix of an inherited one must not replace that one.
        .env("SUPPORT_TEST", "short")
        .unset_env("SUPPORT_TEST_UNSET")
        // Unset, but also added: the added entry is passed.
        .unset_env("SUPPORT_TEST_REPLACED")
        .timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    const Seen seen = parse(outcome.stdout_bytes);

    EXPECT_EQ(seen.cwd, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(seen.args, args);
    using Values = std::vector<std::string>;
    EXPECT_EQ(entries_named(seen, "SUPPORT_TEST_ADDED"), Values{"new"});
    EXPECT_EQ(entries_named(seen, "SUPPORT_TEST_REPLACED"), Values{"second replacement"});
    EXPECT_EQ(entries_named(seen, "SUPPORT_TEST_INHERITED"), Values{"kept as it was"});
    EXPECT_EQ(entries_named(seen, "SUPPORT_TEST"), Values{"short"});
    EXPECT_EQ(entries_named(seen, "SUPPORT_TEST_UNSET"), Values{});
    // Everything else is inherited whole.
    const std::size_t inherited = std::count_if(
        seen.env.begin(), seen.env.end(), [](auto& e) { return e.rfind("SUPPORT_TEST", 0) != 0; });
    std::size_t ours = 0;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        ours += std::string_view(*entry).rfind("SUPPORT_TEST", 0) != 0 ? 1 : 0;
    }
    EXPECT_EQ(inherited, ours);
}

TEST_F(CommandInvocation, WithoutDirectoryInheritsOurs) {
    Command command(REPORT_INVOCATION_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    EXPECT_EQ(parse(outcome.stdout_bytes).cwd, std::filesystem::current_path().string());
}

// Without a limit of its own a run still has one, a safety net that an ordinary run never meets:
// a program that takes a moment ends by itself, not at the limit.
TEST(CommandLimit, TheDefaultLimitLetsAnOrdinaryRunEnd) {
    Command pauses("/bin/sh");
    pauses.args({"-c", "sleep 0.1; exit 4"});
    const RunOutcome outcome = pauses.run_and_capture();
    EXPECT_FALSE(outcome.hit_time_limit);
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(4)) << outcome.stderr_bytes;
}

// The child leads a session of its own, so it cannot leave the process group that the fallback
// kills at the limit (only its descendants can, and the orphan sweep ends those).
TEST(CommandLimit, ChildCannotLeaveTheGroupThatIsKilledAtTheLimit) {
    Command command(JOIN_OTHER_GROUP_THEN_HANG_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.stdout_bytes, "refused EPERM\n") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(1));
}

TEST(CommandLimit, ReportsThePeakMemoryOfTheChild) {
    Command command(WRITE_BYTES_PATH);
    command.args({"out", "1"}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_TRUE(outcome.peak_memory_bytes.has_value());
    // Any real process holds at least a few pages, and this one far less than a gigabyte.
    EXPECT_GT(*outcome.peak_memory_bytes, 4096U);
    EXPECT_LT(*outcome.peak_memory_bytes, std::uint64_t{1} << 30);
}

// How a status and usage that wait4 gave read: the exit code or the signal, and the peak in bytes
// from the kernel's KiB; none where the system reports none (0), which is no peak of 0 bytes.
TEST(CommandLimit, AWaitStatusReadsAsItsEndAndItsPeakInBytes) {
    struct Case {
        int status;
        long peak_kib;
        std::optional<std::int32_t> exit_code;
        std::optional<int> term_signal;
        std::optional<std::uint64_t> peak_bytes;
    };
    const Case cases[] = {
        {3 << 8, 0, 3, std::nullopt, std::nullopt},
        {SIGKILL, 1, std::nullopt, SIGKILL, 1024},
        {0, 2048, 0, std::nullopt, std::uint64_t{2} << 20},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE("status " + std::to_string(row.status) + ", peak " +
                     std::to_string(row.peak_kib) + " KiB");
        rusage usage{};
        usage.ru_maxrss = row.peak_kib;
        const ExitStatus end = decode_wait_status(row.status, usage);
        EXPECT_EQ(end.exit_code, row.exit_code);
        EXPECT_EQ(end.term_signal, row.term_signal);
        EXPECT_EQ(end.peak_memory_bytes, row.peak_bytes);
    }
}

// Through a namespace the init reaps the product and passes its peak on in KiB; directly the
// runner reaps it. Either way the peak is the product's own high-water mark in bytes: a whole
// number of KiB (the kernel counts in KiB), and near what the product saw of itself just before
// its end. Only near: /proc reads the resident set from per-CPU counters that may lag by some
// MiB on a machine with many cores, while the figure at the end is exact, so a quarter either
// way is allowed; a figure in KiB, or KiB divided instead of multiplied, is far outside.
TEST(CommandLimit, ThePeakMemoryIsTheProductsOwnHighWaterMarkInBytes) {
    Command command(HOLD_MEMORY_PATH);
    command.args({"64"}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    std::uint64_t seen_kib = 0;
    ASSERT_EQ(std::sscanf(outcome.stdout_bytes.c_str(), "hwm %" SCNu64, &seen_kib), 1)
        << outcome.stdout_bytes;
    ASSERT_TRUE(outcome.peak_memory_bytes.has_value());
    EXPECT_EQ(*outcome.peak_memory_bytes % 1024, 0U) << *outcome.peak_memory_bytes;
    EXPECT_GE(*outcome.peak_memory_bytes, seen_kib * 1024 / 4 * 3);
    EXPECT_LE(*outcome.peak_memory_bytes, seen_kib * 1024 / 4 * 5);
}

// The peak is the kernel's own figure in bytes: the largest resident set among the children a
// process has reaped, as getrusage counts it in KiB, is exactly the run's peak in a process whose
// only reaped child is the run's. Shown in a child of ours (single-threaded after the fork); in a
// namespace the init would be reaped as well, so the run goes without one.
TEST(CommandLimit, ThePeakMemoryIsTheKernelsFigureInBytes) {
    const int end = testing::run_in_plain_child(k_generous_limit, []() -> int {
        Command command(WRITE_BYTES_PATH);
        command.args({"out", "1"}).pid_namespace(false).timeout(k_generous_limit);
        const RunOutcome outcome = command.run_and_capture();
        rusage reaped{};
        return outcome.peak_memory_bytes && ::getrusage(RUSAGE_CHILDREN, &reaped) == 0 &&
                       *outcome.peak_memory_bytes ==
                           static_cast<std::uint64_t>(reaped.ru_maxrss) * 1024
                   ? 0
                   : 2;
    });
    EXPECT_EQ(end, 0) << "2: another peak than the kernel's, 79: the run threw, -1: no end";
}

void note_signal(int) {}

// A test process may take signals whose handlers were installed without SA_RESTART (a profiler's
// timer, say): each one interrupts whatever wait the runner is in with EINTR. The run goes on,
// and its outcome is the one it would have had.
TEST(CommandSignals, WaitsInterruptedBySignalsGoOn) {
    struct sigaction quiet {};
    quiet.sa_handler = note_signal;  // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    const pthread_t runner = ::pthread_self();
    std::atomic<bool> running{true};
    // Every couple of milliseconds, so that signals land while the runner starts the child,
    // waits for its output and its end, and reaps it.
    std::thread interrupter([&] {
        while (running) {
            ::pthread_kill(runner, SIGUSR1);
            std::this_thread::sleep_for(2ms);
        }
    });
    Command command("/bin/sh");
    command.args({"-c", "sleep 0.3; echo done"}).timeout(k_generous_limit);
    RunOutcome outcome;
    std::string error;
    try {
        outcome = command.run_and_capture();
    } catch (const std::exception& e) {
        error = e.what();
    }
    running = false;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(error, "");
    EXPECT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "done\n");
    EXPECT_FALSE(outcome.hit_time_limit);
}

}  // namespace
}  // namespace support
