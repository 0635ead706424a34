// The probe that decides which namespaces runs get: it says yes for a runner that a change of its
// ids left not dumpable, no where the identity maps cannot be written or its pipes cannot be
// made, and it is not held up by an errno the caller left behind; a namespace or a mount step the
// kernel refuses costs that layer alone. Each case runs in a forked child of ours, under a
// seccomp filter where a call must fail.

#include "pid_namespace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "refused_calls.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_safety_net;
using testing::RefusedCall;
using testing::run_refusing;

/// The ordinary user the runner becomes in the cases that must not run as root.
constexpr unsigned k_ordinary_user = 4242;

/// Exit codes of the forked children below.
constexpr int k_probe_said_yes = 0;
constexpr int k_probe_said_no = 1;
constexpr int k_cannot_change_ids = 2;
constexpr int k_still_dumpable = 3;
constexpr int k_cannot_make_namespace = 4;

int probe_result() {
    return probe_isolation({}).pid_namespace() ? k_probe_said_yes : k_probe_said_no;
}

/// Becomes the ordinary user without an exec, as a runner that changed its own ids does; the
/// kernel then makes it not dumpable. 0, or why not.
int become_ordinary_user() {
    if (::setresgid(k_ordinary_user, k_ordinary_user, k_ordinary_user) != 0 ||
        ::setresuid(k_ordinary_user, k_ordinary_user, k_ordinary_user) != 0) {
        return k_cannot_change_ids;
    }
    return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : k_still_dumpable;
}

bool ordinary_users_get_namespaces() {
    return ::geteuid() == 0 && testing::user_namespaces_for_nobody();
}

// Not dumpable, the runner could not write its children's maps: the probe makes it dumpable
// again, and says yes where an ordinary user may make namespaces.
TEST(PidNamespaceProbe, SaysYesForARunnerThatAChangeOfIdsLeftNotDumpable) {
    if (!ordinary_users_get_namespaces()) {
        GTEST_SKIP() << "needs root, to change ids, and user namespaces for ordinary users";
    }
    const int end = run_refusing({}, k_safety_net, [] {
        const int changed = become_ordinary_user();
        return changed != 0 ? changed : probe_result();
    });
    EXPECT_EQ(end, k_probe_said_yes) << "1: no, 2: ids not changed, 3: still dumpable";
}

// The maps refused (their open fails, as a security module may make it): runs could not be
// given their ids, so the probe says no and the runner takes the fallback.
TEST(PidNamespaceProbe, SaysNoWhereTheIdentityMapsCannotBeWritten) {
    if (!ordinary_users_get_namespaces()) {
        GTEST_SKIP() << "needs root, to change ids, and user namespaces for ordinary users";
    }
    // Every open for writing: the probe opens nothing else so.
    const std::array refused{RefusedCall{SYS_openat, EACCES, 2, O_ACCMODE, O_WRONLY}};
    const int end = run_refusing(refused, k_safety_net, [] {
        const int changed = become_ordinary_user();
        return changed != 0 ? changed : probe_result();
    });
    EXPECT_EQ(end, k_probe_said_no);
}

// Out of descriptors for its pipes, the probe cannot make its child: no namespaces, not a yes.
TEST(PidNamespaceProbe, SaysNoWhereItsPipesCannotBeMade) {
    const std::array refused{RefusedCall{SYS_pipe2, EMFILE}};
    EXPECT_EQ(run_refusing(refused, k_safety_net, probe_result), k_probe_said_no);
}

// Where a child can be given a PID namespace of its own (as root, no user namespace is needed),
// the probe says so: runs must not lose their namespaces for nothing.
TEST(PidNamespaceProbe, SaysYesWhereAChildCanBeGivenANamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "as another user the probe needs a user namespace as well, tested above";
    }
    const int end = run_refusing({}, k_safety_net, [] {
        const int said = probe_result();
        // Afterwards, as it affects only the children made later, of which the probe made none.
        return ::unshare(CLONE_NEWPID) == 0 ? said : k_cannot_make_namespace;
    });
    ASSERT_NE(end, k_cannot_make_namespace) << "no PID namespace can be made here";
    EXPECT_EQ(end, k_probe_said_yes);
}

// The kernel refuses the namespace (a sysctl or a container's seccomp profile): the probe says
// no, and the runner takes the fallback.
TEST(PidNamespaceProbe, SaysNoWhereTheNamespaceIsRefused) {
    const std::array refused{RefusedCall{SYS_clone, EPERM, 0, CLONE_NEWPID, CLONE_NEWPID}};
    EXPECT_EQ(run_refusing(refused, k_safety_net, probe_result), k_probe_said_no);
}

// The probe's child cannot say its id (its write refused): it ends, and the probe, which reads
// the id to write the maps, sees the pipe's end and says no instead of waiting for ever.
TEST(PidNamespaceProbe, SaysNoWhenItsChildCannotSayItsId) {
    if (!ordinary_users_get_namespaces()) {
        GTEST_SKIP() << "needs root, to change ids, and user namespaces for ordinary users";
    }
    // Only writes of an id's four bytes: the probe writes nothing else of that length, and every
    // other write must go through (AddressSanitizer's runtime checks memory by writing it to a
    // pipe when the probe throws, and gives up with exit code 0 where that write fails).
    const std::array refused{RefusedCall{SYS_write, EPERM, 2, ~std::uint32_t{0}, sizeof(pid_t)}};
    const int end = run_refusing(refused, k_safety_net, [] {
        const int changed = become_ordinary_user();
        return changed != 0 ? changed : probe_result();
    });
    EXPECT_EQ(end, k_probe_said_no) << (end == testing::k_did_not_end ? "the probe hung" : "");
}

// errno holds whatever the caller's last failed call left there, and the probe's child starts
// with a copy of it: an EINTR there must not keep the child waiting once its pipe has ended, nor
// the probe waiting for the child.
TEST(PidNamespaceProbe, IsNotHeldUpByAnEintrTheCallerLeft) {
    const int end = run_refusing({}, k_safety_net, [] {
        const bool expected = probe_isolation({}).pid_namespace();
        errno = EINTR;
        return probe_isolation({}).pid_namespace() == expected ? 0 : 1;
    });
    EXPECT_EQ(end, 0) << (end == testing::k_did_not_end ? "the probe did not end" : "");
}

/// What a probe gave, as one byte a forked child can exit with.
int layers_of(const Isolation& got) {
    return (got.pid_namespace() ? 1 : 0) | (got.user_namespace ? 2 : 0) | (got.host_view ? 4 : 0) |
           (got.own_proc ? 8 : 0) | (got.network ? 16 : 0) | (got.ipc ? 32 : 0) |
           (got.uts ? 64 : 0);
}

/// The layers a probe gives with nothing refused, in a child of its own, or -1 when no PID
/// namespace can be made here at all.
int layers_here() {
    const int all = run_refusing({}, k_safety_net, [] { return layers_of(probe_isolation({})); });
    return (all & 1) != 0 ? all : -1;
}

struct LayerRefusal {
    const char* name;
    RefusedCall refused;
    int lost;              // the layers the refusal costs, and only those
    bool needs_root = false;
};

class ProbeLosesOnlyTheRefusedLayer : public ::testing::TestWithParam<LayerRefusal> {};

// A kernel or a container that refuses one namespace, or one step of the read-only view, costs
// that layer alone: the product keeps every other. Each refusal matches only the calls of its own
// layer (the clone's flag, or the mount's flags).
TEST_P(ProbeLosesOnlyTheRefusedLayer, AndKeepsTheRest) {
    const LayerRefusal& row = GetParam();
    if (row.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "without a user namespace, only root can make the others";
    }
    const int all = layers_here();
    if (all < 0) {
        GTEST_SKIP() << "no PID namespace can be made here";
    }
    if ((all & row.lost) != row.lost) {
        GTEST_SKIP() << "this kernel does not give the layer to lose (layers " << all << ")";
    }
    const std::array refused{row.refused};
    const int got =
        run_refusing(refused, k_safety_net, [] { return layers_of(probe_isolation({})); });
    EXPECT_EQ(got, all & ~row.lost) << "layers: 1 PID, 2 user, 4 read-only host, 8 /proc, "
                                       "16 network, 32 IPC, 64 UTS";
}

constexpr std::uint32_t k_proc_mount_flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeLosesOnlyTheRefusedLayer,
    ::testing::Values(
        // Root keeps its PID namespace without a user namespace, and drops its capabilities.
        LayerRefusal{"user", {SYS_clone, EPERM, 0, CLONE_NEWUSER, CLONE_NEWUSER}, 2, true},
        LayerRefusal{"mount", {SYS_clone, EPERM, 0, CLONE_NEWNS, CLONE_NEWNS}, 4 | 8},
        LayerRefusal{"network", {SYS_clone, EPERM, 0, CLONE_NEWNET, CLONE_NEWNET}, 16},
        LayerRefusal{"ipc", {SYS_clone, EPERM, 0, CLONE_NEWIPC, CLONE_NEWIPC}, 32},
        LayerRefusal{"uts", {SYS_clone, EPERM, 0, CLONE_NEWUTS, CLONE_NEWUTS}, 64},
        // A container whose /proc is partly covered refuses a /proc of the namespace's own: the
        // read-only view stays, with the host's /proc.
        LayerRefusal{"proc", {SYS_mount, EPERM, 3, ~std::uint32_t{0}, k_proc_mount_flags}, 8},
        // No mount at all (a seccomp profile): no read-only view.
        LayerRefusal{"every_mount", {SYS_mount, EPERM}, 4 | 8},
        // A kernel before 5.12 has no mount_setattr to make the host read-only.
        LayerRefusal{"mount_setattr", {SYS_mount_setattr, ENOSYS}, 4 | 8}),
    [](const ::testing::TestParamInfo<LayerRefusal>& row) { return std::string(row.param.name); });

// The mount namespace comes only with the read-only view entered in it, and a /proc of its own
// only with the view: a mount namespace without the view would leave the host writable to the
// product while the runner's summary said otherwise.
TEST(PidNamespaceProbe, GivesAMountNamespaceOnlyWithTheReadOnlyView) {
    const int end = run_refusing({}, k_safety_net, [] {
        const Isolation probed = probe_isolation({});
        const bool mounts = (probed.clone_flags & CLONE_NEWNS) != 0;
        return mounts != probed.host_view ? 1 : (probed.own_proc && !probed.host_view ? 2 : 0);
    });
    EXPECT_EQ(end, 0) << "1: a mount namespace without the view, or the view without one; 2: a "
                         "/proc of its own without the view";
}

// The test-only switch leaves out exactly the layers it names.
TEST(PidNamespaceProbe, LeavesOutWhatItIsToldTo) {
    const int all = layers_here();
    if (all < 0) {
        GTEST_SKIP() << "no PID namespace can be made here";
    }
    const int end = run_refusing({}, k_safety_net, [] {
        const int none = layers_of(probe_isolation(IsolationRefusals{true, false, false}));
        const int no_mounts = layers_of(probe_isolation(IsolationRefusals{false, false, true}));
        return none == 0 ? no_mounts : 255;
    });
    EXPECT_EQ(end, all & ~(4 | 8));
}

// A map the kernel refuses to take (a process of our own user namespace, whose maps were written
// long ago, opens its map files but cannot write them again) is an error naming the file.
TEST(IdentityMaps, AWriteTheKernelRefusesIsAnErrorNamingTheFile) {
    const std::string uid_map = "/proc/" + std::to_string(::getpid()) + "/uid_map";
    EXPECT_SYSTEM_ERROR(write_identity_maps(::getpid()), std::errc::operation_not_permitted,
                        "cannot write " + uid_map);
}

}  // namespace
}  // namespace support
