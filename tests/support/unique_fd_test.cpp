#include "unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace support {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, PipeEndsAreCloseOnExecAndClosedWithTheirOwner) {
    int read_fd = -1;
    int write_fd = -1;
    {
        const PipeEnds pipe = make_cloexec_pipe();
        read_fd = pipe.read.get();
        write_fd = pipe.write.get();
        EXPECT_NE(::fcntl(read_fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(write_fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_FALSE(is_open(read_fd));
    EXPECT_FALSE(is_open(write_fd));
}

TEST(UniqueFd, MovesOwnershipAndClosesWhatIsReplaced) {
    PipeEnds pipe = make_cloexec_pipe();
    const int read_fd = pipe.read.get();
    const int write_fd = pipe.write.get();

    UniqueFd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.valid());
    EXPECT_EQ(moved.get(), read_fd);

    // Assigning over an owner closes what it held.
    moved = std::move(pipe.write);
    EXPECT_FALSE(is_open(read_fd));
    EXPECT_EQ(moved.get(), write_fd);

    // release hands the descriptor back without closing it.
    const int released = moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(is_open(released));
    UniqueFd(released).reset();
    EXPECT_FALSE(is_open(released));
}

}  // namespace
}  // namespace support
