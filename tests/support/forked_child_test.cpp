#include "forked_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "live_resources.hpp"
#include "pidfd.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_generous_limit;
using test_common::k_safety_net;

TEST(ForkedChild, EndsWithWhatItsWorkGives) {
    ForkedChild child = ForkedChild::start([] { return 7; });
    const ExitStatus status = child.reap();
    EXPECT_EQ(status.exit_code, 7);
    EXPECT_FALSE(status.term_signal);
}

TEST(ForkedChild, AnExceptionOutOfItsWorkEndsItWith70) {
    ForkedChild child = ForkedChild::start([]() -> int { throw std::runtime_error("no"); });
    EXPECT_EQ(child.reap().exit_code, 70);
}

TEST(ForkedChild, LeadsARegisteredGroupOfItsOwnUntilReaped) {
    ForkedChild child = ForkedChild::start([] {
        ::pause();
        return 0;
    });
    const pid_t pid = child.pid();
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_TRUE(live_resources::is_process_group(live_resources::lock(), pid));
    child.kill();
    EXPECT_EQ(child.reap().term_signal, SIGKILL);
    EXPECT_FALSE(live_resources::is_process_group(live_resources::lock(), pid));
}

TEST(ForkedChild, StartsWithNoSignalBlocked) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    ForkedChild child = ForkedChild::start([] {
        sigset_t now;
        ::sigprocmask(SIG_SETMASK, nullptr, &now);
        return sigismember(&now, SIGTERM) ? 1 : 0;
    });
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    EXPECT_EQ(child.reap().exit_code, 0);
}

TEST(ForkedChild, TheOwnerKillsAndReapsAChildNobodyReaped) {
    pid_t pid = -1;
    {
        const ForkedChild child = ForkedChild::start([] {
            ::pause();
            return 0;
        });
        pid = child.pid();
    }
    // Reaped: not even a zombie is left to signal.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // An id that is no longer ours is not an interrupt's to kill.
    EXPECT_FALSE(live_resources::is_process_group(live_resources::lock(), pid));
}

/// Runs `check` in a plain forked child of ours and expects it to end with 0 within `bound`: a
/// wait that never ends, or a fork handler that stays, is then that child's alone. The test's
/// process runs no other thread at this point, so the fork is safe.
void expect_in_plain_child(std::chrono::seconds bound, const std::function<int()>& check) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        int end = 99;
        try {
            end = check();
        } catch (...) {
            // The exit code tells the parent.
        }
        ::_exit(end);
    }
    const bool ended = wait_until_ended(pid, bound);
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(ended) << "the check did not end within " << bound.count() << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "99: the check threw; otherwise its own code";
}

// Someone else reaped the child (the owner's wait then fails with ECHILD): the owner lets go of
// it at once instead of waiting for ever, and its group is no longer an interrupt's to kill.
TEST(ForkedChild, TheOwnerOfAChildReapedElsewhereLetsGoOfIt) {
    expect_in_plain_child(k_safety_net, [] {
        pid_t pid = -1;
        {
            const ForkedChild child = ForkedChild::start([] {
                ::pause();
                return 0;
            });
            pid = child.pid();
            child.kill();
            if (::waitpid(pid, nullptr, 0) != pid) {
                return 2;
            }
        }
        return live_resources::is_process_group(live_resources::lock(), pid) ? 1 : 0;
    });
}

/// The fork handler of the plain child below: in the process `g_holder`, it holds the parent's
/// side of ForkedChild::start, just after fork(), until the new child has written to the pipe
/// `g_hold_until`, so that the child's first steps certainly run before the parent's.
pid_t g_holder = -1;
int g_hold_until = -1;

void hold_parent_after_fork() {
    if (::getpid() != g_holder) {
        return;  // a fork in the child's own work
    }
    pollfd watch{g_hold_until, POLLIN, 0};
    // A timeout or a failure lets the parent go on: the check below then fails on its own.
    static_cast<void>(::poll(&watch, 1, static_cast<int>(k_safety_net.count() * 1000)));
}

// A grandchild that the child forks first thing is in the child's group, even where the child
// runs before its parent is back from fork(): killing the child ends the grandchild too.
TEST(ForkedChild, AGrandchildForkedFirstThingEndsWithTheChild) {
    // Within the longest wait below and then some.
    expect_in_plain_child(k_generous_limit, [] {
        int said[2];
        if (::pipe2(said, O_CLOEXEC) != 0 ||
            ::pthread_atfork(nullptr, hold_parent_after_fork, nullptr) != 0 ||
            ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
            return 2;
        }
        g_holder = ::getpid();
        g_hold_until = said[0];
        ForkedChild child = ForkedChild::start([&]() -> int {
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                for (;;) {
                    ::pause();
                }
            }
            if (::write(said[1], &grandchild, sizeof grandchild) != sizeof grandchild) {
                return 3;
            }
            for (;;) {
                ::pause();
            }
        });
        g_holder = -1;
        pid_t grandchild = -1;
        if (::read(said[0], &grandchild, sizeof grandchild) != sizeof grandchild ||
            grandchild <= 0) {
            return 4;
        }
        child.kill();
        static_cast<void>(child.reap());
        // Orphaned, the grandchild comes back to us (the subreaper) to be reaped.
        const bool ended = wait_until_ended(grandchild, k_safety_net);
        if (!ended) {
            ::kill(grandchild, SIGKILL);
        }
        while (::waitpid(grandchild, nullptr, 0) < 0 && errno == EINTR) {
        }
        return ended ? 0 : 1;
    });
}

}  // namespace
}  // namespace support
