// Making and syncing the directories of the live context file: the modes they get, the paths
// their failures name, and what they return for syncing.

#include "directory_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "expect_error.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;

TEST(CreateMissingDirectories, MakesEachWithTheUsualModeAndNamesTheirParents) {
    const TempDir dir;
    const mode_t mask = ::umask(022);
    const auto made = create_missing_directories(dir.path() / "a" / "b");
    ::umask(mask);
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir.path(), dir.path() / "a"}));
    for (const auto& path : {dir.path() / "a", dir.path() / "a" / "b"}) {
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0755))
            << path;
    }
    EXPECT_TRUE(create_missing_directories(dir.path() / "a" / "b").empty());
}

// "a/b/" names the directory a/b: the same directories are made and the same parents named.
TEST(CreateMissingDirectories, ATrailingSlashNamesTheSameDirectory) {
    const TempDir dir;
    const auto made = create_missing_directories(dir.path() / "a" / "b" / "");
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir.path(), dir.path() / "a"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
}

// A directory that exists by the time mkdir reaches it (made by another process meanwhile, or,
// as here, a path that leads back up through one just made) is no failure, and its entry is
// still to be synced.
TEST(CreateMissingDirectories, ADirectoryThatExistsByTheTimeItIsMadeIsNoFailure) {
    const TempDir dir;
    const auto made = create_missing_directories(dir.path() / "new" / "..");
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir.path(), dir.path() / "new"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new"));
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
