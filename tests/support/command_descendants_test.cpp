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

// Whatever the runner holds, close-on-exec or not (a descriptor its caller left open, CTest's
// log, a make jobserver's pipe), the child gets its three standard streams and nothing else.
TEST(CommandDescendants, ChildInheritsNoDescriptorOfTheRunner) {
    // A pipe as another run would hold it, kept open across this run.
    const PipeEnds other_run = make_cloexec_pipe();
    // And one that an exec would pass on, as a caller's `3>>file` does.
    const UniqueFd inheritable(::fcntl(other_run.read.get(), F_DUPFD, 3));
    ASSERT_TRUE(inheritable) << std::strerror(errno);
    Command command(REPORT_OPEN_FDS_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;

    std::set<int> seen;
    std::istringstream lines(outcome.stdout_bytes);
    for (int fd = 0; lines >> fd;) {
        seen.insert(fd);
    }
    EXPECT_EQ(seen, std::set<int>{}) << "the child saw: " << outcome.stdout_bytes;
    EXPECT_EQ(seen.count(inheritable.get()), 0U);
    EXPECT_EQ(seen.count(other_run.read.get()), 0U);
    EXPECT_EQ(seen.count(other_run.write.get()), 0U);
}

}  // namespace
}  // namespace support
