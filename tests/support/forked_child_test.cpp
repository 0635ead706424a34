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
#include <system_error>

#include "live_resources.hpp"
#include "pidfd.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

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
        for (int sig = 1; sig <= SIGRTMAX; ++sig) {
            if (sigismember(&now, sig) == 1) {
                return sig;
            }
        }
        return 0;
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
    const int end = testing::run_in_plain_child(bound, check);
    ASSERT_NE(end, testing::k_did_not_end)
        << "the check did not end within " << bound.count() << " s";
    EXPECT_EQ(end, 0) << "79: the check threw, over 128: killed by a signal; otherwise its own "
                         "code";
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

// The parent that started the child dies without its destructors (killed, or _exit): the child
// dies with it instead of running on unowned.
TEST(ForkedChild, DiesWithTheParentThatStartedIt) {
    expect_in_plain_child(k_generous_limit, [] {
        int said[2];
        if (::pipe2(said, O_CLOEXEC) != 0 ||
            ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
            return 2;
        }
        const pid_t parent = testing::start_plain_child([&]() -> int {
            const ForkedChild child = ForkedChild::start([&]() -> int {
                const pid_t self = ::getpid();
                if (::write(said[1], &self, sizeof self) != sizeof self) {
                    return 3;
                }
                for (;;) {
                    ::pause();
                }
            });
            pid_t running = -1;
            // Once the child runs its work, the parent ends at once, the child still owned.
            ::_exit(::read(said[0], &running, sizeof running) == sizeof running &&
                            running == child.pid() &&
                            ::write(said[1], &running, sizeof running) == sizeof running
                        ? 0
                        : 4);
        });
        if (parent < 0 || testing::end_of_child(parent, k_safety_net) != 0) {
            return 5;
        }
        pid_t child = -1;
        if (::read(said[0], &child, sizeof child) != sizeof child) {
            return 6;
        }
        return testing::end_of_child(child, k_safety_net) == 128 + SIGKILL ? 0 : 1;
    });
}

/// The parent that the fork handler below waits to lose.
pid_t g_parent_to_lose = -1;

/// A fork handler for the child's side of fork(): in a child of `g_parent_to_lose`, waits
/// (bounded) until that parent has ended, before ForkedChild::start's child goes on.
void wait_to_be_orphaned() {
    for (int waited_ms = 0; ::getppid() == g_parent_to_lose && waited_ms < 10'000; ++waited_ms) {
        ::usleep(1000);
    }
}

// A child whose parent ended before the child could ask to die with it never runs its work: it
// ends at once with exit code 71, for whoever adopts it.
TEST(ForkedChild, AnOrphanedChildNeverRunsItsWorkAndEndsWith71) {
    expect_in_plain_child(k_generous_limit, [] {
        int said[2];
        if (::pipe2(said, O_CLOEXEC) != 0 ||
            ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
            return 2;
        }
        const pid_t parent = testing::start_plain_child([&]() -> int {
            g_parent_to_lose = ::getpid();
            if (::pthread_atfork(nullptr, nullptr, wait_to_be_orphaned) != 0) {
                return 3;
            }
            const ForkedChild child = ForkedChild::start([] { return 5; });
            const pid_t pid = child.pid();
            // Ends with the child still owned.
            ::_exit(::write(said[1], &pid, sizeof pid) == sizeof pid ? 0 : 4);
        });
        if (parent < 0 || testing::end_of_child(parent, k_safety_net) != 0) {
            return 5;
        }
        pid_t child = -1;
        if (::read(said[0], &child, sizeof child) != sizeof child) {
            return 6;
        }
        return testing::end_of_child(child, k_safety_net) == 71 ? 0 : 1;
    });
}

/// A handler that only notes the signal, as a test process may install.
void ignore_signal(int /*sig*/) {}

// The parent's handlers would run in a process they were not written for: the child takes the
// signals that interrupt a run at their default action, so SIGTERM ends it.
TEST(ForkedChild, TakesTheCleanUpSignalsAtTheirDefaultAction) {
    expect_in_plain_child(k_safety_net, [] {
        struct sigaction quiet {};
        quiet.sa_handler = ignore_signal;
        sigemptyset(&quiet.sa_mask);
        int said[2];
        if (::sigaction(SIGTERM, &quiet, nullptr) != 0 || ::pipe2(said, O_CLOEXEC) != 0) {
            return 2;
        }
        ForkedChild child = ForkedChild::start([&] {
            const char byte = 1;
            if (::write(said[1], &byte, 1) != 1) {
                return 3;
            }
            ::pause();
            return 4;
        });
        char byte = 0;
        if (::read(said[0], &byte, 1) != 1) {
            return 5;
        }
        ::kill(child.pid(), SIGTERM);
        return child.reap().term_signal == SIGTERM ? 0 : 1;
    });
}

// The work moved the child into another group of the session: kill() still ends the child
// itself, not only what is left in its group.
TEST(ForkedChild, KillEndsAChildThatLeftItsGroup) {
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0) << std::strerror(errno);
    const UniqueFd said_read(said[0]);
    const UniqueFd said_write(said[1]);
    ForkedChild child = ForkedChild::start([&] {
        const char byte = ::setpgid(0, ::getpgid(::getppid())) == 0 ? 1 : 0;
        if (::write(said[1], &byte, 1) != 1) {
            return 3;
        }
        ::pause();
        return 4;
    });
    char byte = 0;
    ASSERT_EQ(::read(said[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1) << "the child could not join our group";
    child.kill();
    const bool ended = wait_until_ended(child.pid(), k_safety_net);
    if (!ended) {
        ::kill(child.pid(), SIGKILL);  // so that the reap below cannot hang
    }
    const ExitStatus status = child.reap();
    EXPECT_TRUE(ended) << "the child outside its group outlived kill()";
    EXPECT_EQ(status.term_signal, SIGKILL);
}

// Once the child is reaped, by reap() or, as reap() then reports, by someone else, the owner
// has nothing left to wait for: not even another child of ours in the same group keeps its
// destructor waiting, and the group is no longer registered.
TEST(ForkedChild, AfterReapTheOwnerWaitsForNoOtherChild) {
    for (const bool reaped_elsewhere : {false, true}) {
        SCOPED_TRACE(reaped_elsewhere ? "reaped elsewhere" : "reaped by reap()");
        expect_in_plain_child(k_safety_net, [reaped_elsewhere] {
            // Another child of ours, in our group, that ends only when killed, or with us.
            const pid_t us = ::getpid();
            const pid_t other = ::fork();
            if (other == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
                if (::getppid() != us) {
                    ::_exit(0);
                }
                for (;;) {
                    ::pause();
                }
            }
            if (other < 0) {
                return 2;
            }
            int end = 0;
            pid_t pid = -1;
            {
                ForkedChild child = ForkedChild::start([] { return 5; });
                pid = child.pid();
                if (reaped_elsewhere && ::waitpid(pid, nullptr, 0) != pid) {
                    end = 3;
                }
                try {
                    const ExitStatus status = child.reap();
                    if (reaped_elsewhere || status.exit_code != 5) {
                        end = 4;
                    }
                } catch (const std::system_error& e) {
                    if (!reaped_elsewhere || e.code() != std::errc::no_child_process) {
                        end = 5;
                    }
                }
                if (live_resources::is_process_group(live_resources::lock(), pid)) {
                    end = 6;
                }
            }
            ::kill(other, SIGKILL);
            while (::waitpid(other, nullptr, 0) < 0 && errno == EINTR) {
            }
            return end;
        });
    }
}

}  // namespace
}  // namespace support
