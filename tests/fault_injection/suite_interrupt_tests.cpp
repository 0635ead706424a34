// The suite interrupted, as its users interrupt it: any signal whose default action ends a
// process, in the middle of a product run; a signal that was ignored when the suite started; a
// product that left a daemon; and a report piped into a reader that stops early (`| head`).
// Each time the suite must kill what it started, remove its sandboxes and end by that signal.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "interrupt_cleanup.hpp"
#include "pidfd.hpp"
#include "pids_cgroup.hpp"
#include "suite_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using suite_entry::SuiteRun;

constexpr std::string_view k_suite = "file_drop_integration";
/// A case whose product runs into the 15 s limit when it hangs.
constexpr std::string_view k_listener_case = "stale_signoff_md_does_not_kill_fresh_live_start";
/// A safety net for what must happen at once.
constexpr auto k_prompt = 10s;

pid_t pid_in(const suite_output::Trace& trace, const std::string& key) {
    return trace.contains(key) ? std::stoi(trace.at(key)) : -1;
}

/// How the suite contains its products in an interrupt row's run.
enum class Containment { namespaces, groups };

std::string containment_name(Containment containment) {
    return containment == Containment::namespaces ? "in_namespaces" : "in_process_groups";
}

/// A suite run against `behaviour`, with namespaces switched off for the products in `groups`.
SuiteRun suite_run(const std::string& behaviour, Containment containment) {
    SuiteRun run(behaviour);
    run.env("FILE_DROP_SUITE_CONTAINMENT_OFF",
            containment == Containment::groups ? "namespaces" : "");
    return run;
}

/// A suite run against a hanging product on another thread, interrupted once the product hangs.
struct InterruptedRun {
    std::optional<support::RunOutcome> outcome;
    bool hanging = false;
    suite_output::Trace trace;
    pid_t suite_pid = -1;
};

InterruptedRun interrupt_while_hanging(const SuiteRun& run, int signal,
                                       std::optional<int> and_then = std::nullopt) {
    InterruptedRun result;
    std::thread suite([&] {
        result.outcome = run.run({fmt::format("--gtest_filter={}.{}", k_suite, k_listener_case)});
    });
    result.hanging = run.wait_for_trace_line("state=hanging", 30s);
    result.trace = run.trace();
    const pid_t suite_pid = run.suite_pid();
    result.suite_pid = suite_pid;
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

/// The pids cgroups of the suite `suite_pid`'s runs still there, by their names, beneath this
/// process's own cgroup, which the suite it started shares.
std::vector<std::string> cgroups_left_by(pid_t suite_pid) {
    const std::string prefix = fmt::format("file-drop-run-{}-", suite_pid);
    std::vector<std::string> left;
    for (const auto version : {support::CgroupVersion::v2, support::CgroupVersion::v1}) {
        const fs::path own = support::own_cgroup(version);
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(own, error)) {
            if (entry.path().filename().string().starts_with(prefix)) {
                left.push_back(entry.path().string());
            }
        }
    }
    return left;
}

void expect_nothing_left(const SuiteRun& run, const InterruptedRun& result) {
    // The suite, the product and every process it started, by the mark in their environment.
    EXPECT_EQ(run.survivors(k_prompt), std::vector<pid_t>{})
        << "outlived the suite; the product traced " << result.trace.size() << " values";
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
    if (result.suite_pid > 0) {
        EXPECT_EQ(cgroups_left_by(result.suite_pid), std::vector<std::string>{});
    }
}

class SuiteInterrupt : public testing::TestWithParam<std::tuple<int, Containment>> {};

TEST_P(SuiteInterrupt, KillsTheProductRemovesTheSandboxAndDiesByTheSignal) {
    const auto [signal, containment] = GetParam();
    const SuiteRun run = suite_run("hang", containment);
    const InterruptedRun result = interrupt_while_hanging(run, signal);
    ASSERT_TRUE(result.hanging) << "the product never reached its hang";
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->term_signal, signal)
        << result.outcome->stdout_bytes << result.outcome->stderr_bytes;
    EXPECT_FALSE(result.outcome->exit_code.has_value());
    expect_nothing_left(run, result);
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteInterrupt,
                         testing::Combine(testing::ValuesIn(support::clean_up_signals()),
                                          testing::Values(Containment::namespaces,
                                                          Containment::groups)),
                         [](const testing::TestParamInfo<std::tuple<int, Containment>>& row) {
                             return support::signal_name(std::get<0>(row.param)) + "_" +
                                    containment_name(std::get<1>(row.param));
                         });

/// A product that leaves something behind before it hangs, and the key of the trace that shows
/// it did.
struct Leftover {
    std::string behaviour;
    std::string shown_by;
};

class SuiteInterruptLeftovers : public testing::TestWithParam<std::tuple<Leftover, Containment>> {};

TEST_P(SuiteInterruptLeftovers, WhatTheRunningProductLeftIsKilledToo) {
    const auto& [leftover, containment] = GetParam();
    const SuiteRun run = suite_run(leftover.behaviour, containment);
    const InterruptedRun result = interrupt_while_hanging(run, SIGTERM);
    ASSERT_TRUE(result.hanging);
    ASSERT_GT(pid_in(result.trace, leftover.shown_by), 0) << "the product left nothing";
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->term_signal, SIGTERM)
        << result.outcome->stdout_bytes << result.outcome->stderr_bytes;
    expect_nothing_left(run, result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteInterruptLeftovers,
    testing::Combine(testing::Values(Leftover{"leaves_daemon_and_hangs", "daemon_pid"},
                                     // Its tracer never lets the descendant's end reach anyone
                                     // else: a clean-up that waits for the descendant hangs,
                                     // holding what the signal's clean-up needs.
                                     Leftover{"leaves_traced_descendant_and_hangs", "tracer_pid"},
                                     Leftover{"leaves_session_chain_and_hangs", "chain_pid_0"}),
                     testing::Values(Containment::namespaces, Containment::groups)),
    [](const testing::TestParamInfo<std::tuple<Leftover, Containment>>& row) {
        return std::get<0>(row.param).behaviour + "_" + containment_name(std::get<1>(row.param));
    });

TEST(SuiteInterruptCases, SignalIgnoredAtStartStaysIgnored) {
    // As under nohup: SIGHUP ignored by whoever started the suite. It must neither end the run
    // nor clean up; the SIGTERM that follows does both.
    SuiteRun run = suite_run("hang", Containment::namespaces);
    run.through_shell("trap '' HUP");
    const InterruptedRun result = interrupt_while_hanging(run, SIGHUP, SIGTERM);
    ASSERT_TRUE(result.hanging);
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->term_signal, SIGTERM)
        << "ended by " << result.outcome->term_signal.value_or(0) << " instead";
    expect_nothing_left(run, result);
}

/// Starts the suite, reads `lines` lines of its standard output, then closes the pipe, as
/// `suite | head -<lines>` does; gives how the suite ended.
support::RunOutcome run_into_closed_reader(const SuiteRun& run, int lines) {
    support::RunningCommand suite = run.command({}).start();
    const auto enough = [lines](const support::RunOutcome& so_far) {
        return std::count(so_far.stdout_bytes.begin(), so_far.stdout_bytes.end(), '\n') >= lines;
    };
    // Should the lines not come, the suite is still run to its end below, and the test's check
    // of how it ended says what happened.
    static_cast<void>(suite.wait_for(enough, 30s));
    suite.stop_reading_stdout();  // the reader is gone: the suite's next write raises SIGPIPE
    return suite.finish();
}

TEST(SuiteInterruptCases, ReaderThatStopsEarlyEndsTheRunCleanly) {
    // A failing case prints its failure while its sandbox still exists; the reader has gone by
    // then, so that write raises SIGPIPE in the middle of the case.
    const SuiteRun run("exit_1");
    const support::RunOutcome status = run_into_closed_reader(run, 4);
    EXPECT_EQ(status.term_signal, SIGPIPE) << "exit code " << status.exit_code.value_or(-1000)
                                           << ", signal " << status.term_signal.value_or(0);
    InterruptedRun nothing_running;
    nothing_running.trace = run.trace();
    expect_nothing_left(run, nothing_running);
}

}  // namespace
