// A run read while it goes on: waiting for something in the outputs, then finishing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "live_resources.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;
using test_common::k_safety_net;
using testing::grandchild_pid;
using testing::time_of;
using testing::wait_until_gone;

/// The limit a row below stops its run at.
constexpr auto k_stop_after = 1s;

bool never(const RunOutcome&) {
    return false;
}

bool says_ready(const RunOutcome& so_far) {
    return so_far.stdout_bytes.find("ready\n") != std::string::npos;
}

TEST(RunningCommand, ConditionMetBeforeTheEndLeavesTheChildRunning) {
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"ready\n", "and on stderr\n"}).timeout(k_generous_limit);
    RunningCommand run = command.start();
    bool seen = false;
    const auto took = time_of([&] { seen = run.wait_for(says_ready, k_safety_net); });
    ASSERT_TRUE(seen) << run.so_far().stdout_bytes;
    EXPECT_LT(took, k_safety_net);
    EXPECT_EQ(::kill(run.pid(), 0), 0) << "the wait ended the child";
    // A zero limit asks once about what is there already.
    EXPECT_TRUE(run.wait_for(says_ready, 0ms));
    EXPECT_FALSE(run.wait_for(never, 0ms));
    EXPECT_TRUE(run.wait_for(
        [](const RunOutcome& so_far) { return so_far.stderr_bytes == "and on stderr\n"; },
        k_safety_net));

    const RunOutcome outcome = run.finish(0ms);
    EXPECT_TRUE(outcome.hit_time_limit);
    EXPECT_EQ(outcome.term_signal, std::optional<int>(SIGKILL));
    EXPECT_EQ(outcome.stdout_bytes, "ready\n");
    EXPECT_EQ(outcome.stderr_bytes, "and on stderr\n");
    EXPECT_EQ(outcome.invocation.program, PRINT_THEN_HANG_PATH);
}

/// How a row stops a child that hangs while a grandchild of it holds its outputs.
enum class Stop { time_limit, wait_limit, finish_limit, dropped };

struct StopCase {
    const char* name;
    Stop stop;
};

void PrintTo(const StopCase& row, std::ostream* out) {
    *out << row.name;
}

class RunningCommandStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RunningCommandStop, EndsTheChildAndWhatItStarted) {
    const Stop stop = GetParam().stop;
    // The shell starts the grandchild (which stays, holding the outputs), then becomes a child
    // that hangs.
    Command command("/bin/sh");
    command.args({"-c", R"("$0" && exec "$1" "" "")", LEAVE_GRANDCHILD_PATH, PRINT_THEN_HANG_PATH})
        .timeout(stop == Stop::time_limit ? k_stop_after : k_generous_limit);
    std::optional<RunningCommand> run = command.start();
    const pid_t child = run->pid();
    ASSERT_TRUE(run->wait_for(
        [](const RunOutcome& so_far) { return grandchild_pid(so_far.stdout_bytes) > 0; },
        k_safety_net))
        << run->so_far().stdout_bytes << run->so_far().stderr_bytes;
    const pid_t grandchild = grandchild_pid(run->so_far().stdout_bytes);

    std::optional<RunOutcome> outcome;
    const auto took = time_of([&] {
        switch (stop) {
            case Stop::time_limit:
                EXPECT_FALSE(run->wait_for(never, k_generous_limit));
                outcome = run->finish();
                break;
            case Stop::wait_limit:
                EXPECT_FALSE(run->wait_for(never, k_stop_after));
                // The wait kills nothing.
                EXPECT_EQ(::kill(child, 0), 0) << "the wait ended the child";
                run.reset();
                break;
            case Stop::finish_limit:
                outcome = run->finish(k_stop_after);
                break;
            case Stop::dropped:
                run.reset();
                break;
        }
    });
    if (stop != Stop::dropped) {
        EXPECT_GE(took, k_stop_after - 100ms);  // the limit counts from the start, for time_limit
        EXPECT_LT(took, k_stop_after + k_safety_net);
    }
    if (outcome) {
        EXPECT_TRUE(outcome->hit_time_limit);
        EXPECT_EQ(outcome->exit_code, std::nullopt);
        EXPECT_EQ(grandchild_pid(outcome->stdout_bytes), grandchild);
    }
    EXPECT_TRUE(wait_until_gone(child, k_safety_net)) << "child " << child << " lives";
    EXPECT_TRUE(wait_until_gone(grandchild, k_safety_net))
        << "grandchild " << grandchild << " lives";
}

INSTANTIATE_TEST_SUITE_P(Table, RunningCommandStop,
                         ::testing::Values(StopCase{"time_limit", Stop::time_limit},
                                           StopCase{"wait_limit_then_dropped", Stop::wait_limit},
                                           StopCase{"finish_limit", Stop::finish_limit},
                                           StopCase{"dropped", Stop::dropped}),
                         [](const ::testing::TestParamInfo<StopCase>& row) {
                             return row.param.name;
                         });

/// How many bytes the pipe that the process `pid` holds as descriptor `fd` has buffered, seen
/// through a reader of our own that reads none of them; -1 when the pipe cannot be looked at.
int bytes_in_pipe(pid_t pid, int fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int count = -1;
    if (!reader.valid() || ::ioctl(reader.get(), FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

// Output still in the pipes when a run is cut short is kept, though no wait saw it come: the end
// of the run reads what the pipes hold, up to the cap and on past it, before it lets them go.
TEST(RunningCommand, OutputStillInThePipesWhenTheRunIsCutIsKept) {
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"out", "err"}).capture_cap(2).timeout(k_generous_limit);
    RunningCommand run = command.start();
    // Waited for without reading any of it: only the run's end reads it.
    const auto give_up = std::chrono::steady_clock::now() + k_safety_net;
    while ((bytes_in_pipe(run.pid(), 1) < 3 || bytes_in_pipe(run.pid(), 2) < 3) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(bytes_in_pipe(run.pid(), 1), 3);
    ASSERT_EQ(bytes_in_pipe(run.pid(), 2), 3);
    const RunOutcome outcome = run.finish(0ms);
    EXPECT_TRUE(outcome.hit_time_limit);
    EXPECT_EQ(outcome.stdout_bytes, "ou");
    EXPECT_EQ(outcome.stdout_dropped, 1U);
    EXPECT_EQ(outcome.stderr_bytes, "er");
    EXPECT_EQ(outcome.stderr_dropped, 1U);
}

/// The parent of the process `pid` as this process sees it (/proc's PPid), or -1.
pid_t parent_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        }
    }
    return -1;
}

bool lists(const std::vector<pid_t>& ids, pid_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An interrupt's clean-up kills what the registry lists, and the orphan sweep leaves a run's own
// children alone only while they are listed: the process a run reaps (the namespace's init, the
// child's grandparent, as its parent is the init's helper that waits for it; without a namespace
// the child) is listed from its start to its run's end, and
// no longer, or the sweep would spare a stranger given its id.
TEST(RunningCommand, WhatItReapsIsRegisteredUntilTheRunEnds) {
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"ready\n", ""}).timeout(k_generous_limit);
    RunningCommand run = command.start();
    ASSERT_TRUE(run.wait_for(says_ready, k_safety_net)) << run.so_far().stderr_bytes;
    const bool in_namespace = pid_namespaces_available();
    const pid_t reaped = in_namespace ? parent_of(parent_of(run.pid())) : run.pid();
    ASSERT_GT(reaped, 0) << "no init above " << run.pid();
    {
        const live_resources::Lock held = live_resources::lock();
        EXPECT_TRUE(live_resources::is_run_child(held, reaped));
        EXPECT_EQ(lists(live_resources::namespace_inits(held), reaped), in_namespace);
        EXPECT_EQ(lists(live_resources::process_groups(held), reaped), !in_namespace);
    }
    EXPECT_TRUE(run.finish(0ms).hit_time_limit);
    const live_resources::Lock held = live_resources::lock();
    EXPECT_FALSE(live_resources::is_run_child(held, reaped));
    EXPECT_FALSE(lists(live_resources::namespace_inits(held), reaped));
    EXPECT_FALSE(lists(live_resources::process_groups(held), reaped));
}

// A child that another part of the test process reaped (a stray waitpid) has left no status to
// read: the run must say it cannot wait for it, never make up an outcome.
TEST(RunningCommand, ChildReapedElsewhereIsAnErrorNotAnOutcome) {
    Command command(EXIT_WITH_PATH);
    // Only a direct child can be reaped by the test; in a namespace the run reaps the init.
    command.args({"exit", "3"}).pid_namespace(false).timeout(k_generous_limit);
    RunningCommand run = command.start();
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid(), &status, 0), run.pid()) << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
    EXPECT_SYSTEM_ERROR(run.finish(), std::errc::no_child_process,
                        std::string("cannot wait for '") + EXIT_WITH_PATH + "'");
}

// In a namespace the run reaps the init: an init that someone else killed and reaped leaves no
// status, and the run says so rather than making up an outcome of a child killed with it.
TEST(RunningCommand, NamespaceInitReapedElsewhereIsAnErrorNotAnOutcome) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"ready\n", ""}).timeout(k_generous_limit);
    RunningCommand run = command.start();
    ASSERT_TRUE(run.wait_for(says_ready, k_safety_net));
    // The child's parent is the init's helper, which waits for it.
    const pid_t init = parent_of(parent_of(run.pid()));
    ASSERT_GT(init, 0);
    ASSERT_EQ(::kill(init, SIGKILL), 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(init, &status, 0), init) << std::strerror(errno);
    EXPECT_SYSTEM_ERROR(run.finish(), std::errc::no_child_process,
                        std::string("cannot wait for '") + PRINT_THEN_HANG_PATH + "'");
}

TEST(RunningCommand, ReaderThatStopsEarlyEndsAWriterBySigpipe) {
    constexpr std::size_t k_count = std::size_t{64} << 20;  // far more than the pipe holds
    Command command(WRITE_BYTES_PATH);
    command.args({"out", std::to_string(k_count)}).timeout(k_generous_limit);
    RunningCommand run = command.start();
    ASSERT_TRUE(run.wait_for(
        [](const RunOutcome& so_far) { return so_far.stdout_bytes.size() >= 1000; }, k_safety_net));
    run.stop_reading_stdout();
    const RunOutcome outcome = run.finish();
    EXPECT_EQ(outcome.term_signal, std::optional<int>(SIGPIPE)) << outcome.stderr_bytes;
    EXPECT_FALSE(outcome.hit_time_limit);
    EXPECT_LT(outcome.stdout_bytes.size(), k_count);
}

}  // namespace
}  // namespace support
