// The sandbox home on its own: who may enter it, and how its end is judged when the removal
// cannot take all that a product left in it.

#include "sandbox_home.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "temp_dir.hpp"
#include "unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace suite;

/// Directory levels one past the removal's bound of 400.
constexpr int k_too_deep = 401;

/// Makes `levels` directories "d", each inside the one before, in `top`; gives the deepest.
fs::path make_nested(const fs::path& top, int levels) {
    support::UniqueFd at(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fs::path deepest = top;
    for (int level = 0; level < levels && at; ++level) {
        if (::mkdirat(at.get(), "d", 0700) != 0) {
            ADD_FAILURE() << "cannot make level " << level;
            break;
        }
        at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        deepest /= "d";
    }
    return deepest;
}

/// The mode bits of `path`, without following a last link.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

/// The value the current test recorded for `key`; empty when it recorded none.
std::string recorded_property(const std::string& key) {
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.test_property_count(); ++i) {
        if (result.GetTestProperty(i).key() == key) {
            return result.GetTestProperty(i).value();
        }
    }
    return {};
}

TEST(SandboxHome, IsTheOwnersAloneAndSoIsEveryDirectoryTheSuiteMakesInIt) {
    const SandboxHome home = make_sandbox_home();
    EXPECT_EQ(mode_of(home.path()), 0700U);
    for (const fs::path& dir : {home.path() / ".claude", home.path() / ".claude" / "plugins",
                                sandbox_tmp_dir(home.path())}) {
        EXPECT_EQ(mode_of(dir) & 077, 0U)
            << dir << " is open to others: " << std::oct << mode_of(dir);
    }
    const fs::path work = home.path() / "work";
    place_drop(work, "agent", "commune", "body");
    EXPECT_EQ(mode_of(work) & 077, 0U) << std::oct << mode_of(work);
    EXPECT_EQ(mode_of(work / ".claude") & 077, 0U) << std::oct << mode_of(work / ".claude");
}

/// A sandbox home made from `dir`, in which a product left a tree deeper than the removal goes,
/// as a case ends with it.
void end_with_a_tree_too_deep(support::TempDir dir) {
    const SandboxHome home(std::move(dir), std::source_location::current());
    make_nested(home.path(), k_too_deep);
}

TEST(SandboxHome, WhatItsRemovalLeavesFailsTheCaseWithThePath) {
    support::TempDir made = support::TempDir::create("fixture-home-");
    const fs::path path = made.path();
    fs::path deepest = path;
    for (int level = 0; level < k_too_deep; ++level) {
        deepest /= "d";
    }
    EXPECT_NONFATAL_FAILURE(end_with_a_tree_too_deep(std::move(made)),
                            "the suite could not remove all that the product left in its "
                            "sandbox\nleft in place: \"" +
                                deepest.string() + "\" lies deeper than 400 directory levels");
    EXPECT_TRUE(fs::is_directory(deepest));
    // The whole path is far short of PATH_MAX: the library's own removal takes it.
    fs::remove_all(path);
}

/// A sandbox home made from `dir` holding one file, removed with no time at all.
void end_out_of_time(support::TempDir dir) {
    const SandboxHome home(
        std::move(dir), std::source_location::current(),
        support::RemovalBounds{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    place_drop(home.path() / "work", "agent", "commune", "body");
}

TEST(SandboxHome, ARemovalThatRunsOutOfTimeIsNamedAndFailsTheCase) {
    support::TempDir made = support::TempDir::create("fixture-home-");
    const fs::path path = made.path();
    const std::string quoted = "\"" + path.string() + "\"";
    EXPECT_NONFATAL_FAILURE(end_out_of_time(std::move(made)),
                            "the suite could not remove all that the product left in its "
                            "sandbox (removing " +
                                quoted + " took 0.0 s (0 entries))\nleft in place: " + quoted +
                                " and what is still in it: its removal stopped at its 0 s "
                                "limit, after 0 entries");
    EXPECT_EQ(recorded_property("sandbox_removal"),
              "removing " + quoted + " took 0.0 s (0 entries)");
    EXPECT_TRUE(fs::exists(path / "work" / ".claude" / "agent-commune.md"));
    fs::remove_all(path);
}

TEST(SandboxHome, ASlowRemovalThatFinishesKeepsTheVerdictAndIsARecordedNote) {
    support::TempDir made = support::TempDir::create("fixture-home-");
    const fs::path path = made.path();
    {
        // Every removal counts as slow here; a minute is a safety net, never reached.
        const SandboxHome home(
            std::move(made), std::source_location::current(),
            support::RemovalBounds{std::chrono::minutes(1), std::chrono::milliseconds(0)});
        place_drop(home.path() / "work", "agent", "commune", "body");
    }
    EXPECT_FALSE(fs::exists(path));
    const std::string note = recorded_property("sandbox_removal");
    EXPECT_TRUE(note.starts_with("removing \"" + path.string() + "\" took ")) << note;
    // work, work/.claude, the drop and the home itself.
    EXPECT_TRUE(note.ends_with(" s (4 entries)")) << note;
}

TEST(SandboxHome, ARemovalWithinItsBoundsLeavesNeitherFailureNorNote) {
    fs::path path;
    {
        const SandboxHome home = make_sandbox_home();
        path = home.path();
        place_drop(home.path() / "work", "agent", "commune", "body");
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(recorded_property("sandbox_removal"), "");
}

}  // namespace
