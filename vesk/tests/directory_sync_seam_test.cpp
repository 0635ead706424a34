// Creating and syncing directories through their seam (directory_sync_posix.cpp,
// directory_sync_windows.cpp); the modes that POSIX gives new directories are in
// directory_sync_test.cpp.

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

#include "directory_sync.hpp"
#include "expect_error.hpp"
#include "scratch_files.hpp"

namespace vesk {
namespace {

using testing::TempDir;

TEST(CreateMissingDirectories, NamesTheParentOfEachOutermostFirst) {
    const TempDir dir;
    const auto made = create_missing_directories(dir.path() / "a" / "b");
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir.path(), dir.path() / "a"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
    EXPECT_TRUE(create_missing_directories(dir.path() / "a" / "b").empty());
}

TEST(SyncDirectory, SyncsADirectoryThatExists) {
    const TempDir dir;
    EXPECT_NO_THROW(sync_directory(dir.path()));
}

// "a/b/" names the directory a/b: the same directories are made and the same parents named.
TEST(CreateMissingDirectories, ATrailingSlashNamesTheSameDirectory) {
    const TempDir dir;
    const auto made = create_missing_directories(dir.path() / "a" / "b" / "");
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir.path(), dir.path() / "a"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
}

// A regular file where a directory goes is named as the directory that could not be made.
TEST(CreateMissingDirectories, AFileInTheWayIsNamed) {
    const TempDir dir;
    testing::write_file(dir.path() / "a", "a regular file");
    EXPECT_SYSTEM_ERROR(create_missing_directories(dir.path() / "a" / "b"), std::errc::file_exists,
                        "create directory " + (dir.path() / "a").string());
}

TEST(SyncDirectory, AMissingDirectoryIsNamed) {
    const TempDir dir;
    EXPECT_SYSTEM_ERROR(sync_directory(dir.path() / "gone"), std::errc::no_such_file_or_directory,
                        "open directory " + (dir.path() / "gone").string());
}

}  // namespace
}  // namespace vesk
