/*
 * Runs DirectoryStream over real directories on disk and checks what it lists, how it ends and who
 * closes the descriptor. The ownership checks note the raw descriptor number before moving it into
 * the stream, then ask the kernel through is_open whether that number is still in use. The failing
 * read runs under run_refusing, whose result carries the lambda's code back to the test.
 */
#include "directory_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include "refused_calls.hpp"
#include "temp_dir.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_safety_net;

// Only EBADF means the number is free; another failure still counts as open. The kernel reuses the
// lowest free number, so ask before anything else opens a descriptor.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

UniqueFd open_for_reading(const std::filesystem::path& path, int flags = 0) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
}

TEST(DirectoryStream, ReadsEveryEntryThenEndsWithoutAnErrorAndClosesItsDescriptor) {
    const TempDir dir = TempDir::create("support-dirstream-");
    std::ofstream(dir.path() / "a") << "x";
    std::ofstream(dir.path() / "b") << "y";
    UniqueFd opened = open_for_reading(dir.path(), O_DIRECTORY);
    // Noted before the move, which leaves `opened` without it.
    const int fd = opened.get();
    std::set<std::string> names;
    {
        DirectoryStream stream(std::move(opened));
        ASSERT_TRUE(stream.valid());
        EXPECT_EQ(stream.fd(), fd);
        while (const DirectoryEntry* entry = stream.next()) {
            names.insert(entry->name);
        }
        EXPECT_EQ(stream.error(), 0);
        // Reaching the end must not close the descriptor; only the stream's destruction, at the
        // brace below, does.
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
    EXPECT_FALSE(is_open(fd)) << "the stream left its descriptor open";
}

TEST(DirectoryStream, OfAFileIsNoStreamSaysWhyAndClosesTheDescriptorAtOnce) {
    const TempDir dir = TempDir::create("support-dirstream-");
    std::ofstream(dir.path() / "file") << "x";
    UniqueFd opened = open_for_reading(dir.path() / "file");
    const int fd = opened.get();
    DirectoryStream stream(std::move(opened));
    EXPECT_FALSE(stream.valid());
    EXPECT_EQ(stream.error(), ENOTDIR);
    EXPECT_EQ(stream.next(), nullptr);
    EXPECT_EQ(stream.fd(), -1);
    // Asked while `stream` is still alive, so its destructor cannot be what closed the descriptor.
    EXPECT_FALSE(is_open(fd)) << "a descriptor that made no stream was left open";
}

TEST(DirectoryStream, OfNoDescriptorIsNoStream) {
    DirectoryStream stream{UniqueFd()};
    EXPECT_FALSE(stream.valid());
    EXPECT_EQ(stream.error(), EBADF);
    EXPECT_EQ(stream.next(), nullptr);
}

TEST(DirectoryStream, AReadThatFailsEndsTheStreamWithItsError) {
    const TempDir dir = TempDir::create("support-dirstream-");
    std::ofstream(dir.path() / "a") << "x";
    // The kernel rarely fails a listing: a filter makes every read of directory entries fail.
    const testing::RefusedCall refused[] = {{SYS_getdents64, EIO}};
    const int end = testing::run_refusing(refused, k_safety_net, [&dir] {
        // Making the stream reads no entries, so the refusal first shows in next().
        DirectoryStream stream(open_for_reading(dir.path(), O_DIRECTORY));
        if (!stream.valid()) {
            return 1;
        }
        if (stream.next() != nullptr) {
            return 2;
        }
        return stream.error() == EIO ? 0 : 3;
    });
    EXPECT_EQ(end, 0) << "1: no stream, 2: an entry all the same, 3: another error or none, 77: "
                         "no filter";
}

}  // namespace
}  // namespace support
