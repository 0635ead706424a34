#include "unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "sanitizers.hpp"
#include "test_helpers.hpp"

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

// Out of descriptors, a run must fail with the reason, not go on with pipe ends that are none.
TEST(UniqueFd, APipeThatCannotBeMadeThrowsWithTheReason) {
    if (fault_table::k_memory_sanitizer) {
        GTEST_SKIP() << "the sanitizer's runtime checks memory through a pipe of its own: with no "
                        "descriptor left it takes the error being thrown for a bad object";
    }
    EXPECT_EQ(testing::system_error_without_descriptors([] { (void)make_cloexec_pipe(); }), EMFILE);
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
    EXPECT_EQ(write_all(pipe.write.get(), "\n"), 0);  // a single byte is a whole write too
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(got, bytes + "\n");
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write is no error
}

// A suite started with its standard input closed (as some job runners do) is given descriptor 0
// by its first open: that one is closed with its owner like any other.
TEST(UniqueFd, DescriptorZeroIsClosedWithItsOwnerToo) {
    const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    {
        const UniqueFd zero(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(zero.get(), 0);
        EXPECT_TRUE(zero.valid());
    }
    const bool left_open = is_open(0);
    ASSERT_EQ(::dup2(saved_stdin, 0), 0);
    ::close(saved_stdin);
    EXPECT_FALSE(left_open);
}

void note_signal(int) {}

// A signal whose handler was installed without SA_RESTART makes a write that waits for room in a
// full pipe fail with EINTR: write_all goes on, and every byte arrives.
TEST(WriteAll, AWriteInterruptedByASignalGoesOn) {
    struct sigaction quiet {};
    quiet.sa_handler = note_signal;  // no SA_RESTART: the blocked write fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);

    PipeEnds pipe = make_cloexec_pipe();
    // Fill the pipe without blocking, so that the next write waits for the reader.
    const int flags = ::fcntl(pipe.write.get(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t filled = 0;
    for (ssize_t n = 0; (n = ::write(pipe.write.get(), "f", 1)) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags), 0);

    const pthread_t writer = ::pthread_self();
    std::string got;
    std::thread reader([&] {
        // Long enough for the write to be waiting; the signal then interrupts it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::array<char, 4096> chunk{};
        for (ssize_t n = 0; (n = ::read(pipe.read.get(), chunk.data(), chunk.size())) > 0;) {
            got.append(chunk.data(), static_cast<std::size_t>(n));
        }
    });
    const int result = write_all(pipe.write.get(), "tail");
    pipe.write.reset();
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, std::string(filled, 'f') + "tail");
}

// An owner of nothing holds -1, however it came to hold nothing: made empty, moved from, released
// or reset.
TEST(UniqueFd, AnOwnerOfNothingHoldsMinusOne) {
    const UniqueFd fresh;
    EXPECT_EQ(fresh.get(), -1);
    EXPECT_FALSE(fresh.valid());
    PipeEnds pipe = make_cloexec_pipe();
    UniqueFd moved(std::move(pipe.read));
    EXPECT_EQ(pipe.read.get(), -1);  // NOLINT(bugprone-use-after-move): checked on purpose
    UniqueFd(pipe.write.release()).reset();
    EXPECT_EQ(pipe.write.get(), -1);
    moved.reset();
    EXPECT_EQ(moved.get(), -1);
    EXPECT_FALSE(moved.valid());
}

}  // namespace
}  // namespace support
