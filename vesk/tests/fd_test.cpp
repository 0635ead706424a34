/*
 * Follows raw descriptor numbers from outside while an Fd takes them over, moves them or lets them
 * go, and asks the kernel whether each is still open. Closed numbers are handed out again, so a
 * test must open nothing between a close and the check on that number.
 */
#include "fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace vesk {
namespace {

// F_GETFD only reads the descriptor's flags, and fails with EBADF on a closed number.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(Fd, EmptyHoldsMinusOne) {
    const Fd empty;
    EXPECT_EQ(empty.get(), -1);
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(Fd(-1).valid());
}

TEST(Fd, ClosesWhatItHoldsWhenDestroyed) {
    const int raw = open_null();
    { const Fd owner(raw); }
    EXPECT_FALSE(is_open(raw));
}

TEST(Fd, ResetClosesTheOldAndTakesTheNew) {
    const int first = open_null();
    // Opened before the reset: after it, this open could be given the number of first again.
    const int second = open_null();
    Fd owner(first);
    owner.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(owner.get(), second);
    owner.reset();
    EXPECT_FALSE(is_open(second));
    EXPECT_EQ(owner.get(), -1);
}

TEST(Fd, MoveHandsTheDescriptorOverAndLeavesTheSourceEmpty) {
    const int raw = open_null();
    Fd source(raw);
    Fd moved(std::move(source));
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(source.get(),
              -1);  // NOLINT(bugprone-use-after-move): what a move leaves is the point

    const int other = open_null();
    Fd target(other);
    target = std::move(moved);
    EXPECT_FALSE(is_open(other)) << "the target's old descriptor was not closed";
    EXPECT_EQ(target.get(), raw);
    EXPECT_EQ(moved.get(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(is_open(raw));
}

// Descriptor 0 is a descriptor like any other: a vesk started with stdin closed gets it for the
// first file it opens.
TEST(Fd, DescriptorZeroIsOwnedAndClosedLikeAnyOther) {
    // The 3 keeps the copy clear of the standard descriptors.
    const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    {
        // open returns the lowest free number, which is 0 now.
        const Fd zero(open_null());
        ASSERT_EQ(zero.get(), 0);
        EXPECT_TRUE(zero.valid());
    }
    EXPECT_FALSE(is_open(0));
    ASSERT_EQ(::dup2(saved_stdin, 0), 0);
    ::close(saved_stdin);
}

}  // namespace
}  // namespace vesk
