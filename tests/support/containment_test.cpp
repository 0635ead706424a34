// The containment summary names the process bound in force: RLIMIT_NPROC for an ordinary user,
// and for root, whom the kernel does not bound so, what ends a product's processes instead; and
// the namespaces a product gets besides its PID namespace.

#include "containment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pid_namespace.hpp"
#include "process_bound.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_safety_net;

TEST(ProcessBoundSummary, NamesTheBoundOfEachUser) {
    // Whichever user runs it, a pids cgroup is the bound where there is one.
    for (const bool root : {false, true}) {
        EXPECT_EQ(
            process_bound_summary(CgroupVersion::v1, root, true),
            "at most 256 processes in the tree of each product (a pids cgroup of its own, cgroup "
            "v1)");
        EXPECT_EQ(
            process_bound_summary(CgroupVersion::v2, root, false),
            "at most 256 processes in the tree of each product (a pids cgroup of its own, cgroup "
            "v2)");
    }
    if (containment_switched_off("pids")) {
        GTEST_SKIP() << "FILE_DROP_SUITE_CONTAINMENT_OFF turns pids cgroups off: the words differ";
    }
    EXPECT_EQ(process_bound_summary(std::nullopt, false, true),
              "at most 256 processes more than their user runs (RLIMIT_NPROC), no pids cgroup "
              "here");
    EXPECT_EQ(process_bound_summary(std::nullopt, true, true),
              "no bound on their number of processes (root is exempt from RLIMIT_NPROC, no pids "
              "cgroup here): what a product starts ends with its PID namespace at its limit");
    EXPECT_EQ(process_bound_summary(std::nullopt, true, false),
              "no bound on their number of processes (root is exempt from RLIMIT_NPROC, no pids "
              "cgroup here): what a product starts ends with its process group and the sweep of "
              "orphans at its limit");
}

// The suite's line, for the user it runs as, after the namespaces and before the writes.
TEST(ContainmentSummary, NamesTheProcessBoundInForce) {
    const std::string bound =
        process_bound_summary(pids_cgroup_available(), ::getuid() == 0, pid_namespaces_available());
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
        const std::string users =
            process_bound_summary(pids_cgroup_available(), false, pid_namespaces_available());
        return ordinary.find("; " + users + "; ") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(end, 0) << "1: an ordinary user's summary does not name RLIMIT_NPROC; 3: cannot "
                         "become an ordinary user";
}

// With the layer switched off, the line names RLIMIT_NPROC (or for root, no bound) and says why
// there is no pids cgroup, where one could be made or not.
TEST(ContainmentSummary, SaysThePidsLayerIsSwitchedOff) {
    const int end = testing::run_in_plain_child(k_safety_net, [] {
        // Read once, at the first question: the parent asked none, under CTest at least.
        const char* off = std::getenv("FILE_DROP_SUITE_CONTAINMENT_OFF");
        const std::string layers =
            off != nullptr && *off != '\0' ? std::string(off) + ",pids" : "pids";
        ::setenv("FILE_DROP_SUITE_CONTAINMENT_OFF", layers.c_str(), 1);
        if (!containment_switched_off("pids")) {
            return 4;
        }
        const std::string bound =
            process_bound_summary(std::nullopt, ::getuid() == 0, pid_namespaces_available());
        const std::string summary = containment_summary();
        return bound.find("pids cgroups switched off") != std::string::npos &&
                       summary.find("; " + bound + "; ") != std::string::npos
                   ? 0
                   : 1;
    });
    if (end == 4) {
        GTEST_SKIP() << "this process read FILE_DROP_SUITE_CONTAINMENT_OFF before the test set "
                        "it: run the test on its own, as CTest does";
    }
    EXPECT_EQ(end, 0) << "1: the summary does not say that pids cgroups are switched off";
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
