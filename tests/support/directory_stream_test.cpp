#include "directory_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include "temp_dir.hpp"

namespace support {
namespace {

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
    const int fd = opened.get();
    std::set<std::string> names;
    {
        DirectoryStream stream(std::move(opened));
        ASSERT_TRUE(stream.valid());
        EXPECT_EQ(stream.fd(), fd);
        while (const dirent* entry = stream.next()) {
            names.insert(entry->d_name);
        }
        EXPECT_EQ(stream.error(), 0);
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
    EXPECT_FALSE(is_open(fd)) << "a descriptor that made no stream was left open";
}

TEST(DirectoryStream, OfNoDescriptorIsNoStream) {
    DirectoryStream stream{UniqueFd()};
    EXPECT_FALSE(stream.valid());
    EXPECT_EQ(stream.error(), EBADF);
    EXPECT_EQ(stream.next(), nullptr);
}

}  // namespace
}  // namespace support
