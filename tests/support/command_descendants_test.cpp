// What a run leaves behind: processes its child started, and descriptors it could leak.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "command.hpp"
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

TEST(CommandDescendants, GrandchildHoldingThePipesNeitherHangsTheRunNorOutlivesIt) {
    Command command(LEAVE_GRANDCHILD_PATH);
    command.timeout(k_generous_limit);
    RunOutcome outcome;
    const auto took = time_of([&] { outcome = command.run_and_capture(); });

    // An exit code shows the run ended with the child, not at the limit.
    ASSERT_TRUE(outcome.exit_code.has_value()) << "the run waited for the grandchild";
    EXPECT_EQ(*outcome.exit_code, 0) << outcome.stderr_bytes;
    EXPECT_LT(took, k_safety_net);
    // The grandchild wrote its line before the child ended; it is kept.
    EXPECT_NE(outcome.stdout_bytes.find("grandchild running\n"), std::string::npos)
        << outcome.stdout_bytes;
    const pid_t grandchild = grandchild_pid(outcome.stdout_bytes);
    ASSERT_GT(grandchild, 0) << outcome.stdout_bytes;
    // It was in the child's process group, so the group kill reached it.
    EXPECT_TRUE(wait_until_gone(grandchild, k_safety_net))
        << "grandchild " << grandchild << " lives";
}

/// The test process's own descriptors above 2 that a child would inherit: those not marked
/// close-on-exec (a build tool may hand some down to us; they are not the runner's).
std::set<int> our_inheritable_fds() {
    std::set<int> fds;
    for (int fd = 3; fd < 65536; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
            fds.insert(fd);
        }
    }
    return fds;
}

TEST(CommandDescendants, ChildInheritsNoDescriptorOfTheRunner) {
    // A pipe as another run would hold it, kept open across this run.
    const PipeEnds other_run = make_cloexec_pipe();
    Command command(REPORT_OPEN_FDS_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;

    std::set<int> seen;
    std::istringstream lines(outcome.stdout_bytes);
    for (int fd = 0; lines >> fd;) {
        seen.insert(fd);
    }
    EXPECT_EQ(seen, our_inheritable_fds()) << "the child saw: " << outcome.stdout_bytes;
    EXPECT_EQ(seen.count(other_run.read.get()), 0U);
    EXPECT_EQ(seen.count(other_run.write.get()), 0U);
}

}  // namespace
}  // namespace support
