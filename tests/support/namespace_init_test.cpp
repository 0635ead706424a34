// The init of a run's PID namespace as the run sees it: orphans of the namespace that it reaps
// along the way, and a runner that dies without its destructors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "command.hpp"
#include "containment.hpp"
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

}  // namespace
}  // namespace support
