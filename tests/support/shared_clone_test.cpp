// A child that shares its caller's memory until its exec, as the product's parent starts the
// product: the caller is suspended until the child has ended, and no handler of the caller's
// can run in the child, which starts with every signal blocked.

#include "shared_clone.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_safety_net;

/// What the child writes into its caller's memory.
struct Seen {
    int first = 0;
    int last = 0;
    bool interrupt_blocked = false;
    bool terminate_blocked = false;
    bool user_blocked = false;
};

// The child writes twice, a pause apart, and ends: the caller sees both writes as soon as the
// clone returns, since it shares the memory and waited for the child's end.
TEST(SharedClone, TheCallerSeesTheChildsWritesOnceItHasEnded) {
    const CloneStack stack;
    Seen seen;
    const pid_t child = clone_sharing_memory(
        stack,
        [](void* arg) -> int {
            auto* into = static_cast<Seen*>(arg);
            into->first = 1;
            const timespec pause{0, 20'000'000};
            ::nanosleep(&pause, nullptr);
            into->last = 2;
            ::_exit(7);
        },
        &seen);
    ASSERT_GT(child, 0) << std::strerror(errno);
    EXPECT_EQ(seen.first, 1) << "the child's memory is not the caller's";
    EXPECT_EQ(seen.last, 2) << "the caller went on before the child ended";
    EXPECT_EQ(testing::end_of_child(child, k_safety_net), 7);
}

// The child starts with every signal blocked, so that a handler of the caller's cannot run in
// it on the caller's memory; the caller's own mask is as it was once the clone returns.
TEST(SharedClone, TheChildStartsWithEverySignalBlockedAndTheCallersMaskStays) {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);
    ASSERT_EQ(::sigprocmask(SIG_SETMASK, &before, nullptr), 0);
    const CloneStack stack;
    Seen seen;
    const pid_t child = clone_sharing_memory(
        stack,
        [](void* arg) -> int {
            auto* into = static_cast<Seen*>(arg);
            sigset_t mask;
            sigemptyset(&mask);
            ::sigprocmask(SIG_BLOCK, nullptr, &mask);
            into->interrupt_blocked = sigismember(&mask, SIGINT) == 1;
            into->terminate_blocked = sigismember(&mask, SIGTERM) == 1;
            into->user_blocked = sigismember(&mask, SIGUSR1) == 1;
            ::_exit(0);
        },
        &seen);
    ASSERT_GT(child, 0) << std::strerror(errno);
    EXPECT_EQ(testing::end_of_child(child, k_safety_net), 0);
    EXPECT_TRUE(seen.interrupt_blocked && seen.terminate_blocked && seen.user_blocked)
        << "a signal reaches the child before it sets its own mask";
    sigset_t after;
    sigemptyset(&after);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&after, SIGINT), 0) << "the caller's mask was not given back";
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace
}  // namespace support
