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

// POSIX resolves ".." after the directory before it, so "new/.." needs "new" (Windows
// shortens such a path by its text alone).
// A directory that exists by the time mkdir reaches it (made by another process meanwhile, or,
// as here, a path that leads back up through one just made) is no failure, and its entry is
// still to be synced.
TEST(CreateMissingDirectories, ADirectoryThatExistsByTheTimeItIsMadeIsNoFailure) {
    const TempDir dir;
    const auto made = create_missing_directories(dir.path() / "new" / "..");
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir.path(), dir.path() / "new"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new"));
}

}  // namespace
}  // namespace vesk
