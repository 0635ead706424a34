// The init of a run's PID namespace as the run sees it: orphans of the namespace that it reaps
// along the way, and a runner that dies without its destructors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "namespace_init.hpp"
#include "pidfd.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using test_common::k_generous_limit;
using test_common::k_safety_net;

// A process of the namespace that ends before the child does (an orphan, which only the
// namespace's init can reap) is no reason to end the namespace: the child runs on and its own
// exit code is the run's. The command substitution returns once the orphan has ended (it held
// the substitution's pipe); the pause after it lets the init reap the orphan first.
TEST(NamespaceInit, AnOrphanEndingBeforeTheChildLeavesTheRunsOutcomeAlone) {
    Command command("/bin/sh");
    command.args({"-c", "orphan=$( (true &) ); sleep 0.2; exit 3"}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(3)) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.term_signal, std::nullopt);
    EXPECT_FALSE(outcome.hit_time_limit);
}

// The runner dies outright (SIGKILL: no destructor, no interrupt clean-up runs): the namespace
// of its run ends with it, the child in it included, instead of running on unowned. Shown with a
// runner in a forked child of ours, which says the run's child's id and then waits.
TEST(NamespaceInit, TheNamespaceEndsWithARunnerKilledOutright) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0) << std::strerror(errno);
    const UniqueFd said_read(said[0]);
    UniqueFd said_write(said[1]);
    // A plain fork: the test's process runs no other thread at this point.
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0) << std::strerror(errno);
    if (runner == 0) {
        try {
            Command command(PRINT_THEN_HANG_PATH);
            command.args({"ready\n", ""}).timeout(k_generous_limit);
            RunningCommand run = command.start();
            // Said once the child has written all it writes, so that it is not ended by SIGPIPE
            // writing to a runner that is gone.
            const bool ready = run.wait_for(
                [](const RunOutcome& so_far) { return so_far.stdout_bytes == "ready\n"; },
                k_safety_net);
            const pid_t child = run.pid();
            if (ready && ::write(said[1], &child, sizeof child) == sizeof child) {
                for (;;) {
                    ::pause();  // until the test kills us
                }
            }
        } catch (...) {
            // The test sees no id and fails.
        }
        ::_exit(1);
    }
    said_write.reset();
    pid_t child = -1;
    const bool got_id = ::read(said_read.get(), &child, sizeof child) == sizeof child;
    ::kill(runner, SIGKILL);
    int status = 0;
    while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(got_id) << "the runner did not say its child's id";
    ASSERT_GT(child, 0);
    const bool ended = wait_until_ended(child, k_safety_net);
    if (!ended) {
        ::kill(child, SIGKILL);  // then the init reaps it and ends, its control pipe gone
    }
    EXPECT_TRUE(ended) << "the run's child outlived its runner";
}

/// Waits, at most `bound`, until `pid` is not only ended but reaped: no zombie is left of it.
bool wait_until_reaped(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

/// The children of `pid` as /proc names them.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) {
        children.push_back(child);
    }
    return children;
}

// The product's parent in the namespace dies while the product runs on (killed, as the
// out-of-memory killer may take it first): the product is an orphan that the init reaps now,
// and the init reports the product's own end when it comes. Another orphan of the namespace
// that ends first is not taken for the product.
TEST(NamespaceInit, TheProductsEndIsReportedWhenItsParentDiedFirst) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    Command command("/bin/sh");
    command.args({"-c", "(sleep 1000 >/dev/null 2>&1 &); echo ready; exec sleep 1000"})
        .timeout(k_generous_limit);
    RunningCommand run = command.start();
    ASSERT_TRUE(run.wait_for(
        [](const RunOutcome& so_far) { return so_far.stdout_bytes == "ready\n"; }, k_safety_net));
    const pid_t product = run.pid();
    ASSERT_GT(product, 0);
    const pid_t parent = testing::parent_of(product);
    ASSERT_GT(parent, 0);
    ASSERT_NE(parent, ::getpid()) << "the product is the runner's own child, not the namespace's";
    const pid_t init = testing::parent_of(parent);
    std::vector<pid_t> orphans = children_of(init);
    std::erase(orphans, parent);
    ASSERT_EQ(orphans.size(), 1U) << "the init's children are the product's parent and one orphan";
    ASSERT_EQ(::kill(parent, SIGKILL), 0) << std::strerror(errno);
    // Each reaped by the init before the next ends.
    ASSERT_TRUE(wait_until_reaped(parent, k_safety_net));
    ASSERT_EQ(::kill(orphans[0], SIGKILL), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until_reaped(orphans[0], k_safety_net));
    ASSERT_EQ(::kill(product, SIGTERM), 0) << std::strerror(errno);
    const RunOutcome outcome = run.finish(k_safety_net);
    EXPECT_EQ(outcome.term_signal, std::optional<int>(SIGTERM));
    EXPECT_FALSE(outcome.hit_time_limit);
}

/// The program that /proc says `pid` runs, or "" when it cannot be read.
std::string program_of(pid_t pid) {
    std::error_code unreadable;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable);
}

// No copy of the runner is made for the namespace's init or for the product's parent: each has
// replaced itself by the init program, the one fixed when the layer was built, before the
// product runs.
TEST(NamespaceInit, TheInitAndTheProductsParentRunTheInitProgram) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"ready\n", ""}).timeout(k_generous_limit);
    RunningCommand run = command.start();
    ASSERT_TRUE(run.wait_for(
        [](const RunOutcome& so_far) { return so_far.stdout_bytes == "ready\n"; }, k_safety_net));
    const pid_t parent = testing::parent_of(run.pid());
    ASSERT_GT(parent, 0);
    const pid_t init = testing::parent_of(parent);
    ASSERT_GT(init, 0);
    const std::string program = namespace_init_program();
    EXPECT_EQ(program_of(parent), program) << "the product's parent";
    EXPECT_EQ(program_of(init), program) << "the init";
    static_cast<void>(run.finish(std::chrono::milliseconds(0)));
}

/// How the runner holds its other pipe's write end.
enum class OtherPipe { close_on_exec, inherited };

class NamespaceInitDescriptors : public ::testing::TestWithParam<OtherPipe> {};

// The init never execs, so it closes what the product's exec would (the runner's descriptors,
// another run's pipes among them, close-on-exec or not: the product keeps only its three
// streams): a pipe whose only other writer is ours reaches its end while the run goes on. Shown
// in a plain child with some 400 descriptors open, the pipe's at 399, far past the run's own.
TEST_P(NamespaceInitDescriptors, ARunnersOtherPipeReachesItsEndWhileTheRunGoesOn) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    constexpr int k_high = 399;
    constexpr int k_not_at_end = 2;
    const int copy_command = GetParam() == OtherPipe::close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD;
    const int end = testing::run_in_plain_child(k_safety_net, [copy_command]() -> int {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        while (null >= 0 && ::fcntl(null, F_DUPFD_CLOEXEC, 3) >= 0 &&
               ::fcntl(k_high - 1, F_GETFD) < 0) {
        }
        for (int fd = 3; fd < 40; ++fd) {
            ::close(fd);  // room low down for the run's pipes
        }
        int other[2];
        if (::fcntl(k_high - 1, F_GETFD) < 0 || ::pipe2(other, O_CLOEXEC) != 0 ||
            ::fcntl(other[1], copy_command, k_high) != k_high) {
            return 1;
        }
        ::close(other[1]);
        Command command(PRINT_THEN_HANG_PATH);
        command.args({"ready\n", ""}).timeout(k_generous_limit);
        RunningCommand run = command.start();
        // The init has closed what it closes before it starts the product.
        if (!run.wait_for([](const RunOutcome& so_far) { return so_far.stdout_bytes == "ready\n"; },
                          k_safety_net)) {
            return 1;
        }
        ::close(k_high);
        pollfd wait{other[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, 2000);
        char byte = 0;
        return ready == 1 && ::read(other[0], &byte, 1) == 0 ? 0 : k_not_at_end;
    });
    EXPECT_NE(end, k_not_at_end) << "the init holds the runner's other pipe open";
    EXPECT_EQ(end, 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NamespaceInitDescriptors,
                         ::testing::Values(OtherPipe::close_on_exec, OtherPipe::inherited),
                         [](const ::testing::TestParamInfo<OtherPipe>& row) {
                             return row.param == OtherPipe::close_on_exec
                                        ? std::string("CloseOnExec")
                                        : std::string("Inherited");
                         });

}  // namespace
}  // namespace support
