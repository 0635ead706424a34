#include "forked_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "live_resources.hpp"

namespace support {
namespace {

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
}

}  // namespace
}  // namespace support
