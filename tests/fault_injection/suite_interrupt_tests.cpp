// The suite interrupted, as its users interrupt it: any signal whose default action ends a
// process, in the middle of a product run; a signal that was ignored when the suite started; a
// product that left a daemon; and a report piped into a reader that stops early (`| head`).
// Each time the suite must kill what it started, remove its sandboxes and end by that signal.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "interrupt_cleanup.hpp"
#include "pidfd.hpp"
#include "suite_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using suite_entry::SuiteRun;

constexpr std::string_view k_suite = "file_drop_integration";
/// A case whose product runs into the 15 s limit when it hangs.
constexpr std::string_view k_listener_case = "stale_signoff_md_does_not_kill_fresh_live_start";
/// A safety net for what must happen at once.
constexpr auto k_prompt = 10s;

/// Whether the process `pid` has ended (a zombie counts: its parent is gone).
bool ended(pid_t pid, std::chrono::milliseconds bound) {
    return support::wait_until_ended(pid, bound);
}

pid_t pid_in(const suite_output::Trace& trace, const std::string& key) {
    return trace.contains(key) ? std::stoi(trace.at(key)) : -1;
}

/// The parent of `pid`, from /proc.
pid_t parent_of(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

/// A suite run against a hanging product on another thread, interrupted once the product hangs.
struct InterruptedRun {
    std::optional<support::RunOutcome> outcome;
    bool hanging = false;
    suite_output::Trace trace;
};

InterruptedRun interrupt_while_hanging(const SuiteRun& run, int signal,
                                       std::optional<int> and_then = std::nullopt) {
    InterruptedRun result;
    std::thread suite([&] {
        result.outcome = run.run({fmt::format("--gtest_filter={}.{}", k_suite, k_listener_case)});
    });
    result.hanging = run.wait_for_trace_line("state=hanging", 30s);
    result.trace = run.trace();
    // The product's parent is the suite (or the shell it replaced); stop that parent.
    const pid_t product = pid_in(result.trace, "pid");
    const pid_t suite_pid = product > 0 ? parent_of(product) : -1;
    if (result.hanging && suite_pid > 0) {
        ::kill(suite_pid, signal);
        if (and_then) {
            // Given time to act on the first signal wrongly, then ended by the second.
            std::this_thread::sleep_for(300ms);
            ::kill(suite_pid, *and_then);
        }
    }
    suite.join();
    return result;
}

void expect_nothing_left(const SuiteRun& run, const InterruptedRun& result) {
    for (const char* key : {"pid", "daemon_pid"}) {
        const pid_t pid = pid_in(result.trace, key);
        if (pid > 0) {
            EXPECT_TRUE(ended(pid, k_prompt)) << key << " " << pid << " outlived the suite";
        }
    }
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
}

class SuiteInterrupt : public testing::TestWithParam<int> {};

TEST_P(SuiteInterrupt, KillsTheProductRemovesTheSandboxAndDiesByTheSignal) {
    const int signal = GetParam();
    const SuiteRun run("hang");
    const InterruptedRun result = interrupt_while_hanging(run, signal);
    ASSERT_TRUE(result.hanging) << "the product never reached its hang";
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->term_signal, signal)
        << result.outcome->stdout_bytes << result.outcome->stderr_bytes;
    EXPECT_FALSE(result.outcome->exit_code.has_value());
    expect_nothing_left(run, result);
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteInterrupt, testing::ValuesIn(support::clean_up_signals()),
                         [](const testing::TestParamInfo<int>& row) {
                             return support::signal_name(row.param);
                         });

TEST(SuiteInterruptCases, DaemonOfTheRunningProductIsKilledToo) {
    const SuiteRun run("leaves_daemon_and_hangs");
    const InterruptedRun result = interrupt_while_hanging(run, SIGTERM);
    ASSERT_TRUE(result.hanging);
    ASSERT_GT(pid_in(result.trace, "daemon_pid"), 0) << "the product left no daemon";
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->term_signal, SIGTERM);
    expect_nothing_left(run, result);
}

TEST(SuiteInterruptCases, SignalIgnoredAtStartStaysIgnored) {
    // As under nohup: SIGHUP ignored by whoever started the suite. It must neither end the run
    // nor clean up; the SIGTERM that follows does both.
    SuiteRun run("hang");
    run.through_shell("trap '' HUP");
    const InterruptedRun result = interrupt_while_hanging(run, SIGHUP, SIGTERM);
    ASSERT_TRUE(result.hanging);
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->term_signal, SIGTERM)
        << "ended by " << result.outcome->term_signal.value_or(0) << " instead";
    expect_nothing_left(run, result);
}

/// Starts the suite with its standard output on a pipe, reads `lines` lines from it, then closes
/// the pipe, as `suite | head -<lines>` does; gives how the suite ended.
support::ExitStatus run_into_closed_reader(const SuiteRun& run, int lines) {
    const std::vector<std::string> argv = run.argv({});
    support::SpawnRequest request;
    request.program = argv.front();
    request.args = {argv.begin() + 1, argv.end()};
    const auto entries = run.env_entries();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited = *entry;
        const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return inherited.substr(0, inherited.find('=')) == e.first;
        });
        if (!replaced) {
            request.environment.emplace_back(inherited);
        }
    }
    for (const auto& [name, value] : entries) {
        request.environment.push_back(name + "=" + value);
    }
    const support::PipeEnds input = support::make_cloexec_pipe();
    support::PipeEnds output = support::make_cloexec_pipe();
    const support::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    request.stdin_fd = input.read.get();
    request.stdout_fd = output.write.get();
    request.stderr_fd = devnull.get();
    support::ChildProcess suite = support::ChildProcess::spawn(request);
    output.write.reset();

    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::count(seen.begin(), seen.end(), '\n') < lines &&
           std::chrono::steady_clock::now() < give_up) {
        pollfd ready{output.read.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char byte = 0;
        if (::read(output.read.get(), &byte, 1) != 1) {
            break;
        }
        seen += byte;
    }
    output.read.reset();  // the reader is gone: the suite's next write raises SIGPIPE
    return suite.reap();
}

TEST(SuiteInterruptCases, ReaderThatStopsEarlyEndsTheRunCleanly) {
    // A failing case prints its failure while its sandbox still exists; the reader has gone by
    // then, so that write raises SIGPIPE in the middle of the case.
    const SuiteRun run("exit_1");
    const support::ExitStatus status = run_into_closed_reader(run, 4);
    EXPECT_EQ(status.term_signal, SIGPIPE) << "exit code " << status.exit_code.value_or(-1000)
                                           << ", signal " << status.term_signal.value_or(0);
    InterruptedRun nothing_running;
    nothing_running.trace = run.trace();
    expect_nothing_left(run, nothing_running);
}

}  // namespace
