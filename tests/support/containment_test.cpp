// The containment summary names the process bound in force: RLIMIT_NPROC for an ordinary user,
// and for root, whom the kernel does not bound so, what ends a product's processes instead; and
// the namespaces a product gets besides its PID namespace.

#include "containment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pid_namespace.hpp"
#include "process_bound.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_safety_net;

TEST(ProcessBoundSummary, NamesTheBoundOfEachUser) {
    EXPECT_EQ(process_bound_summary(false, true),
              "at most 256 processes more than their user runs (RLIMIT_NPROC), no pids cgroup");
    EXPECT_EQ(process_bound_summary(true, true),
              "no bound on their number of processes (root is exempt from RLIMIT_NPROC, no pids "
              "cgroup): what a product starts ends with its PID namespace at its limit");
    EXPECT_EQ(process_bound_summary(true, false),
              "no bound on their number of processes (root is exempt from RLIMIT_NPROC, no pids "
              "cgroup): what a product starts ends with its process group and the sweep of "
              "orphans at its limit");
}

// The suite's line, for the user it runs as, after the namespaces and before the writes.
TEST(ContainmentSummary, NamesTheProcessBoundInForce) {
    const std::string bound = process_bound_summary(::getuid() == 0, pid_namespaces_available());
    const std::string summary = containment_summary();
    EXPECT_NE(summary.find("; " + bound + "; writes are "), std::string::npos) << summary;
    if (::geteuid() != 0) {
        return;  // the ordinary user's line is the one above
    }
    const int end = testing::run_in_plain_child(k_safety_net, [] {
        constexpr unsigned k_ordinary = 4244;  // not CommandProcessBound's, which counts its own
        if (!testing::become_user(k_ordinary)) {
            return 3;
        }
        const std::string ordinary = containment_summary();
        return ordinary.find("; " + process_bound_summary(false, pid_namespaces_available()) +
                             "; ") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(end, 0) << "1: an ordinary user's summary does not name RLIMIT_NPROC; 3: cannot "
                         "become an ordinary user";
}

// Where the probe gave all three, the summary names them after the PID namespace's words.
TEST(ContainmentSummary, NamesTheOtherNamespacesInForce) {
    const Isolation& in_force = isolation();
    if (!in_force.ipc || !in_force.uts || !in_force.network) {
        GTEST_SKIP() << "not every one of the IPC, UTS and network namespaces can be made here";
    }
    const std::string summary = containment_summary();
    EXPECT_NE(summary.find(" and IPC, UTS, network namespaces; "), std::string::npos) << summary;
}

}  // namespace
}  // namespace support
