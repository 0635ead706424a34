// A process's id as /proc names it: the id itself where the process shares /proc's PID
// namespace, whatever digits it holds; the id its parent knows it by from inside a namespace of
// its own; -1 where /proc cannot tell.

#include "host_pid.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <string>

#include "containment.hpp"
#include "pid_namespace.hpp"
#include "refused_calls.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using test_common::k_safety_net;
using testing::RefusedCall;
using testing::run_refusing;

/// Exit codes of the children below: what they checked of themselves held, or not.
constexpr int k_same_id = 0;
constexpr int k_other_id = 1;
constexpr int k_cannot_isolate = 2;

/// Reaps `pid`, a child of ours that ends at once; its exit code, or -1.
int exit_code_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each digit of an id counts: children are forked (each checks itself) until their ids have held
// every digit from 0 to 9, the last digit alone taking all of them within a few dozen forks.
TEST(HostPid, IsTheProcesssOwnIdWhateverDigitsItHolds) {
    std::bitset<10> digits_seen;
    for (int forks = 0; forks < 500 && !digits_seen.all(); ++forks) {
        // A plain fork: the test's process runs no other thread at this point.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            ::_exit(host_pid() == ::getpid() ? k_same_id : k_other_id);
        }
        ASSERT_EQ(exit_code_of(pid), k_same_id) << "host_pid() in the child " << pid;
        for (const char digit : std::to_string(pid)) {
            digits_seen.set(static_cast<std::size_t>(digit - '0'));
        }
    }
    EXPECT_TRUE(digits_seen.all()) << "ids seen held only the digits " << digits_seen;
    EXPECT_EQ(host_pid(), ::getpid());
}

// In a PID namespace of its own the child's getpid() is 1, but /proc, which is still ours, names
// it by the id clone() gave us.
TEST(HostPid, InANamespaceOfItsOwnIsTheIdItsParentKnows) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here";
    }
    int said[2];
    ASSERT_EQ(::pipe(said), 0) << std::strerror(errno);
    const UniqueFd said_read(said[0]);
    UniqueFd said_write(said[1]);
    const pid_t pid = clone_process(isolation().clone_flags & ~CLONE_NEWNS);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // Only async-signal-safe calls here, and no return into the test.
        const pid_t seen = host_pid();
        const bool put = ::write(said[1], &seen, sizeof seen) == sizeof seen;
        ::_exit(put && ::getpid() == 1 ? k_same_id : k_other_id);
    }
    said_write.reset();
    pid_t seen = -1;
    const bool got = ::read(said_read.get(), &seen, sizeof seen) == sizeof seen;
    ASSERT_EQ(exit_code_of(pid), k_same_id) << "not its namespace's first process";
    ASSERT_TRUE(got);
    EXPECT_EQ(seen, pid);
}

// In a container, whose /proc is its own PID namespace's, the suite's processes may have ids of
// one digit: shown by the first process of a new PID namespace with its own /proc mounted, whose
// id there is 1.
TEST(HostPid, IsAnIdOfOneDigitInANamespaceWithItsOwnProc) {
    if (::geteuid() != 0 || !pid_namespaces_available()) {
        GTEST_SKIP() << "needs root, to mount a /proc, and PID namespaces";
    }
    const pid_t pid = clone_process(CLONE_NEWPID | CLONE_NEWNS);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // Mounted only in this child's mount namespace, which shares none of its mounts.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
            ::_exit(k_cannot_isolate);
        }
        ::_exit(::getpid() == 1 && host_pid() == 1 ? k_same_id : k_other_id);
    }
    const int end = exit_code_of(pid);
    if (end == k_cannot_isolate) {
        // A chroot, say, where the kernel refuses a new /proc over one that is not whole.
        GTEST_SKIP() << "a /proc of its own cannot be mounted here";
    }
    EXPECT_EQ(end, k_same_id);
}

// Where /proc cannot tell (not mounted, say: the link cannot be read), the answer is -1, never an
// id that names another process.
TEST(HostPid, IsMinusOneWhereProcCannotTell) {
    const std::array refused{RefusedCall{SYS_readlink, ENOENT},
                             RefusedCall{SYS_readlinkat, ENOENT}};
    EXPECT_EQ(run_refusing(refused, k_safety_net, [] { return host_pid() == -1 ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace support
