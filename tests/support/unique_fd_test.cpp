#include "unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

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

TEST(WriteAll, WritesEveryByteOrGivesTheError) {
    PipeEnds pipe = make_cloexec_pipe();
    // More than one write of a default pipe takes, read as it goes by a thread of its own.
    const std::string bytes(std::size_t{1} << 18, 'w');
    std::string got;
    std::thread reader([&] {
        std::array<char, 4096> chunk{};
        for (ssize_t n = 0; (n = ::read(pipe.read.get(), chunk.data(), chunk.size())) > 0;) {
            got.append(chunk.data(), static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(write_all(pipe.write.get(), bytes), 0);
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write is no error
}

}  // namespace
}  // namespace support
