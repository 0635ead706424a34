// The orphan sweep where the suite's own process is unusual: not a subreaper at all, in a PID
// namespace whose /proc is the one of the namespace above, and on a kernel without the children
// lists of /proc/<pid>/task, where every process's parent id is read instead.

#include "subreaper.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "command.hpp"
#include "containment.hpp"
#include "pidfd.hpp"
#include "refused_calls.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;
using test_common::k_safety_net;
using testing::grandchild_pid;

// Without become_child_subreaper() the process may have children of its own besides the runs'
// (the sweep would take them for a run's leftovers): a run leaves them alone.
TEST(OrphanSweepNotSubreaper, ARunLeavesTheProcesssOtherChildrenAlone) {
    int subreaper = 0;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0), 0) << std::strerror(errno);
    if (subreaper != 0) {
        GTEST_SKIP() << "an earlier test in this process made it a subreaper";
    }
    const pid_t ours = ::fork();
    ASSERT_GE(ours, 0) << std::strerror(errno);
    if (ours == 0) {
        ::pause();
        ::_exit(0);
    }
    Command command(LEAVE_GRANDCHILD_PATH);
    command.args({"--setsid"}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    const pid_t still = ::waitpid(ours, nullptr, WNOHANG);
    ::kill(ours, SIGKILL);
    while (::waitpid(ours, nullptr, 0) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    EXPECT_EQ(still, 0) << "our own child was killed and reaped by the run";
    // The daemon was re-parented to init, not to us: the run had no way to end it.
    if (const pid_t daemon = grandchild_pid(outcome.stdout_bytes); daemon > 0) {
        ::kill(daemon, SIGKILL);
    }
}

// A kernel that refuses to make us a subreaper: the suite cannot promise to end what its runs
// leave behind, so it says so instead of going on.
TEST(OrphanSweepSubreaperRefused, IsAnErrorNamingWhatFailed) {
    const testing::RefusedCall refused[] = {{SYS_prctl, EINVAL, 0, ~0U, PR_SET_CHILD_SUBREAPER}};
    const int end = testing::run_refusing(refused, k_safety_net, [] {
        try {
            become_child_subreaper();
        } catch (const std::system_error& e) {
            const bool named =
                std::string(e.what()).starts_with("cannot make this process a child subreaper");
            return e.code().value() == EINVAL && named ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(end, 0) << "1: no error, 2: another error";
}

/// How the process that becomes a subreaper sees /proc: in a PID namespace of its own, with the
/// namespace above's /proc (ids differ from its own), or with its own /proc in which its
/// threads' children lists are hidden (as on a kernel without them).
struct Setting {
    const char* name;
    bool own_proc_without_children_lists;
};

/// Exit codes of the namespace's init below.
constexpr int k_cannot_isolate = 90;
constexpr int k_run_failed = 91;
constexpr int k_left_a_child = 92;

/// As the init of a new PID namespace: makes `setting`, becomes a subreaper, runs a child that
/// leaves a daemon in a session of its own, and checks that no child at all is left.
int sweep_in_namespace(const Setting& setting) {
    if (setting.own_proc_without_children_lists) {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
            ::mount("tmpfs", "/proc/self/task", "tmpfs", 0, "size=16k") != 0) {
            return k_cannot_isolate;
        }
    }
    become_child_subreaper();
    Command command(LEAVE_GRANDCHILD_PATH);
    command.args({"--setsid"}).pid_namespace(false).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    if (outcome.exit_code != std::optional<std::int32_t>(0) ||
        grandchild_pid(outcome.stdout_bytes) <= 0) {
        return k_run_failed;
    }
    // Not even a zombie: the sweep reaped the daemon before the run returned.
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : k_left_a_child;
}

class OrphanSweepIn : public ::testing::TestWithParam<Setting> {};

TEST_P(OrphanSweepIn, FindsKillsAndReapsTheDaemon) {
    if (::geteuid() != 0 || !pid_namespaces_available()) {
        GTEST_SKIP() << "needs root and PID namespaces";
    }
    const Setting setting = GetParam();
    // A plain child moves into new mount and PID namespaces; its own child is the new
    // namespace's init. Killed at the bound, it takes the namespace and all in it along.
    const int end = testing::run_in_plain_child(k_safety_net, [&setting]() -> int {
        const int flags =
            CLONE_NEWPID | (setting.own_proc_without_children_lists ? CLONE_NEWNS : 0);
        if (::unshare(flags) != 0) {
            return k_cannot_isolate;
        }
        const pid_t init = testing::start_plain_child([&setting] {
            try {
                return sweep_in_namespace(setting);
            } catch (...) {
                return k_run_failed;  // the exit code tells the test
            }
        });
        int status = 0;
        while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        return init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : k_cannot_isolate;
    });
    ASSERT_NE(end, testing::k_did_not_end)
        << "the sweep did not end within " << k_safety_net.count() << " s";
    if (end == k_cannot_isolate) {
        // A chroot, say, where the kernel refuses a new /proc over one that is not whole.
        GTEST_SKIP() << "the namespaces and their /proc cannot be set up here";
    }
    EXPECT_EQ(end, 0) << "91: the run failed, 92: a child was left unreaped";
}

INSTANTIATE_TEST_SUITE_P(Settings, OrphanSweepIn,
                         ::testing::Values(Setting{"pid_namespace_with_the_outer_proc", false},
                                           Setting{"proc_without_children_lists", true}),
                         [](const ::testing::TestParamInfo<Setting>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace support
