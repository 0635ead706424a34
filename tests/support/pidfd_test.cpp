// Waiting, bounded, for a process to end: one that ends in time (a zombie counts), one that runs
// on past the bound, one gone already, and a wait that a signal's handler interrupts.

#include "pidfd.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_safety_net;

/// A child of ours that ends, with exit code 0, once the write end of its pipe is closed. The
/// test's process runs no other thread here, so the fork is safe.
class PipeHeldChild {
  public:
    PipeHeldChild() {
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        UniqueFd read_end(ends[0]);
        m_hold = UniqueFd(ends[1]);
        m_pid = ::fork();
        if (m_pid == 0) {
            m_hold.reset();
            char byte = 0;
            while (::read(read_end.get(), &byte, 1) != 0) {
            }
            ::_exit(0);
        }
        EXPECT_GE(m_pid, 0) << "fork: " << std::strerror(errno);
    }
    PipeHeldChild(const PipeHeldChild&) = delete;
    PipeHeldChild& operator=(const PipeHeldChild&) = delete;
    ~PipeHeldChild() {
        release();
        reap();
    }

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    [[nodiscard]] int hold() const noexcept { return m_hold.get(); }
    void release() noexcept { m_hold.reset(); }
    void reap() noexcept {
        while (m_pid > 0 && ::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

  private:
    UniqueFd m_hold;
    pid_t m_pid = -1;
};

TEST(WaitUntilEnded, IsTrueForAChildThatEndsWithinTheBoundAndIsNotReapedYet) {
    PipeHeldChild child;
    ASSERT_GT(child.pid(), 0);
    child.release();
    EXPECT_TRUE(wait_until_ended(child.pid(), k_safety_net));
    // Still a zombie, and still ended.
    EXPECT_TRUE(wait_until_ended(child.pid(), 0ms));
}

TEST(WaitUntilEnded, IsFalseForAChildThatRunsOnPastTheBound) {
    PipeHeldChild child;
    ASSERT_GT(child.pid(), 0);
    EXPECT_FALSE(wait_until_ended(child.pid(), 0ms));
    EXPECT_FALSE(wait_until_ended(child.pid(), 20ms));
}

TEST(WaitUntilEnded, IsTrueForAProcessReapedAlready) {
    PipeHeldChild child;
    ASSERT_GT(child.pid(), 0);
    const pid_t gone = child.pid();
    child.release();
    child.reap();
    EXPECT_TRUE(wait_until_ended(gone, 0ms));
}

/// The write end that the handler below closes: the child's end comes with the signal.
int g_hold_to_close = -1;
volatile sig_atomic_t g_closed = 0;

void close_the_hold(int) {
    ::close(g_hold_to_close);  // async-signal-safe
    g_closed = 1;
}

/// Ends `child` by SIGALRM after `after`: the handler closes the last write end of its pipe.
/// The destructor disarms the timer, puts the former handler back, and ends the child itself
/// should the signal not have come.
class EndedBySignal {
  public:
    EndedBySignal(PipeHeldChild& child, std::chrono::microseconds after) {
        struct sigaction handler {};
        handler.sa_handler = close_the_hold;
        sigemptyset(&handler.sa_mask);
        if (::sigaction(SIGALRM, &handler, &m_before) != 0) {
            return;
        }
        m_installed = true;
        g_closed = 0;
        g_hold_to_close = ::dup(child.hold());
        child.release();  // only the handler's copy holds the child now
        itimerval once{};
        once.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000);
        once.it_value.tv_usec = static_cast<suseconds_t>(after.count() % 1'000'000);
        m_armed = g_hold_to_close >= 0 && ::setitimer(ITIMER_REAL, &once, nullptr) == 0;
    }
    EndedBySignal(const EndedBySignal&) = delete;
    EndedBySignal& operator=(const EndedBySignal&) = delete;
    ~EndedBySignal() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        if (m_installed) {
            ::sigaction(SIGALRM, &m_before, nullptr);
        }
        if (g_closed == 0 && g_hold_to_close >= 0) {
            ::close(g_hold_to_close);
        }
        g_hold_to_close = -1;
    }

    [[nodiscard]] bool armed() const noexcept { return m_armed; }
    [[nodiscard]] static bool came() noexcept { return g_closed != 0; }

  private:
    struct sigaction m_before {};
    bool m_installed = false;
    bool m_armed = false;
};

// A signal whose handler runs during the wait interrupts the poll (EINTR): the wait goes on and
// sees the child end, which the handler itself brings about.
TEST(WaitUntilEnded, GoesOnAfterASignalsHandlerInterruptedIt) {
    PipeHeldChild child;
    ASSERT_GT(child.pid(), 0);
    const EndedBySignal soon(child, 50ms);
    ASSERT_TRUE(soon.armed()) << std::strerror(errno);
    EXPECT_TRUE(wait_until_ended(child.pid(), k_safety_net));
    EXPECT_TRUE(EndedBySignal::came());
}

// errno holds whatever the caller's last failed call left there, EINTR say: a poll that timed
// out sets no errno, and must not be taken for an interrupted one. The signal, a second later,
// only bounds a wait that would go on until the child ends.
TEST(WaitUntilEnded, AnEintrLeftByTheCallerIsNotTakenForAnInterruptedPoll) {
    PipeHeldChild child;
    ASSERT_GT(child.pid(), 0);
    const EndedBySignal later(child, 1s);
    ASSERT_TRUE(later.armed()) << std::strerror(errno);
    errno = EINTR;
    EXPECT_FALSE(wait_until_ended(child.pid(), 0ms));
    errno = EINTR;
    EXPECT_FALSE(wait_until_ended(child.pid(), 20ms));
}

}  // namespace
}  // namespace support
