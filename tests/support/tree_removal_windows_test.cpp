// The removal of a sandbox tree on Windows, against trees a hostile product could leave: links and
// junctions to a directory outside (whose files must survive), read-only files, deep nesting and
// paths past 260 characters.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "temp_dir.hpp"
#include "windows_test_tree.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

/// Builds a tree in `home`; `outside` is a directory beside it holding the file "canary". Gives
/// why the row cannot run here (then it is skipped), or nothing.
using Build = std::function<std::string(const fs::path& home, const fs::path& outside)>;

struct HostileTree {
    const char* name;
    Build build;
};

std::string link_to_outside(const fs::path& home, const fs::path& outside) {
    const std::string failed = test_tree::make_link(home / "escape", outside);
    return failed.empty() ? "" : "no directory link can be made here: " + failed;
}

std::string file_link_to_outside(const fs::path& home, const fs::path& outside) {
    EXPECT_TRUE(test_tree::make_dir(home / "sub"));
    const std::string failed = test_tree::make_link(home / "sub" / "escape", outside / "canary");
    return failed.empty() ? "" : "no file link can be made here: " + failed;
}

std::string junction_to_outside(const fs::path& home, const fs::path& outside) {
    const std::string failed = test_tree::make_junction(home / "escape", outside);
    return failed.empty() ? "" : "no junction can be made here: " + failed;
}

std::string read_only_files(const fs::path& home, const fs::path&) {
    if (!test_tree::make_dir(home / "sub") ||
        !test_tree::write_file(home / "sub" / "locked.txt", "x") ||
        !test_tree::set_read_only(home / "sub" / "locked.txt") ||
        !test_tree::write_file(home / "top.txt", "y") ||
        !test_tree::set_read_only(home / "top.txt") || !test_tree::set_read_only(home / "sub")) {
        ADD_FAILURE() << "cannot build the read-only tree";
    }
    return {};
}

std::string deep_tree(const fs::path& home, const fs::path&) {
    fs::path dir = home;
    for (int level = 0; level < 120; ++level) {
        dir /= "d";
        if (!test_tree::make_dir(dir)) {
            ADD_FAILURE() << "cannot make level " << level;
            return {};
        }
    }
    EXPECT_TRUE(test_tree::write_file(dir / "bottom.txt", "z"));
    return {};
}

std::string long_path(const fs::path& home, const fs::path&) {
    fs::path dir = home;
    const std::string part(60, 'p');
    for (int level = 0; level < 6; ++level) {
        dir /= part;
        if (!test_tree::make_dir(dir)) {
            ADD_FAILURE() << "cannot make level " << level;
            return {};
        }
    }
    EXPECT_GT(dir.native().size(), 300u);
    EXPECT_TRUE(test_tree::write_file(dir / "far.txt", "w"));
    return {};
}

class HostileTreeRemoval : public ::testing::TestWithParam<HostileTree> {};

TEST_P(HostileTreeRemoval, EverythingGoesAndNothingOutside) {
    TempDir outside = TempDir::create("support-outside-");
    ASSERT_TRUE(test_tree::write_file(outside.path() / "canary", "alive"));
    TempDir home = TempDir::create("support-hostile-");
    const fs::path root = home.path();
    if (const std::string skip = GetParam().build(root, outside.path()); !skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const RemovalReport report = home.remove_within(RemovalBounds{});
    // What points outside must never be followed: the canary survives whatever else happens.
    EXPECT_TRUE(test_tree::exists(outside.path() / "canary"));
    EXPECT_TRUE(test_tree::exists(outside.path()));
    if (report.left.empty()) {
        EXPECT_FALSE(test_tree::exists(root));
        return;
    }
    // Under Wine a Unix link is opened as its target, so no Windows call can remove it as
    // itself: it must then be left in place and named, and nothing else.
    ASSERT_EQ(report.left.size(), 1u) << testing::PrintToString(report.left);
    EXPECT_NE(report.left[0].find("escape\" is a link that this system opens as its target"),
              std::string::npos)
        << report.left[0];
    fs::path link = root / "escape";
    if (!test_tree::exists(link)) {
        link = root / "sub" / "escape";
    }
    ASSERT_TRUE(test_tree::remove_link(link));
    const PinnedDir pinned = pin_dir(root);
    {
        const UniqueFile owned(pinned.fd);
        EXPECT_TRUE(remove_pinned_tree(pinned, root).empty());
    }
    EXPECT_FALSE(test_tree::exists(root));
    EXPECT_TRUE(test_tree::exists(outside.path() / "canary"));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTreeRemoval,
                         ::testing::Values(HostileTree{"LinkToOutside", link_to_outside},
                                           HostileTree{"FileLinkToOutside", file_link_to_outside},
                                           HostileTree{"JunctionToOutside", junction_to_outside},
                                           HostileTree{"ReadOnlyFiles", read_only_files},
                                           HostileTree{"DeepTree", deep_tree},
                                           HostileTree{"LongPath", long_path}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TreeRemovalWindows, ARemovalPastItsBudgetStopsAndNamesWhatIsLeft) {
    TempDir home = TempDir::create("support-budget-");
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(test_tree::write_file(home.path() / ("f" + std::to_string(i)), ""));
    }
    const fs::path root = home.path();
    const RemovalReport report = home.remove_within(
        RemovalBounds{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    ASSERT_EQ(report.left.size(), 1u) << testing::PrintToString(report.left);
    EXPECT_NE(report.left[0].find("its removal stopped at its 0 s limit"), std::string::npos)
        << report.left[0];
    EXPECT_TRUE(test_tree::exists(root));
    EXPECT_FALSE(report.slow_note.empty());
    // What the budget left goes with an unbounded removal.
    const PinnedDir pinned = pin_dir(root);
    {
        // The directory goes once the last handle on it, this one, is closed.
        const UniqueFile owned(pinned.fd);
        EXPECT_TRUE(remove_pinned_tree(pinned, root).empty());
    }
    EXPECT_FALSE(test_tree::exists(root));
}

/// Where the link put in place of the tree points: elsewhere, or to the tree itself moved away
/// (then it even leads to the very directory that was made).
class ReplacedByALink : public ::testing::TestWithParam<bool> {};

TEST_P(ReplacedByALink, TheLinkIsLeftAndNamedAndNeitherTargetGoes) {
    const bool to_the_tree_moved = GetParam();
    TempDir outside = TempDir::create("support-outside-");
    ASSERT_TRUE(test_tree::write_file(outside.path() / "canary", "alive"));
    TempDir home = TempDir::create("support-moved-");
    const fs::path root = home.path();
    const fs::path moved = root.parent_path() / (root.filename().native() + L"-moved");
    ASSERT_TRUE(MoveFileW(root.c_str(), moved.c_str()));
    if (const std::string failed =
            test_tree::make_link(root, to_the_tree_moved ? moved : outside.path());
        !failed.empty()) {
        ASSERT_TRUE(MoveFileW(moved.c_str(), root.c_str()));
        GTEST_SKIP() << "no directory link can be made here: " << failed;
    }
    const RemovalReport report = home.remove_within(RemovalBounds{});
    ASSERT_EQ(report.left.size(), 1u) << testing::PrintToString(report.left);
    EXPECT_NE(report.left[0].find("no longer names the directory made for it"), std::string::npos);
    EXPECT_TRUE(test_tree::exists(outside.path() / "canary"));
    // The moved directory was emptied through its pinned handle, but is not removed by a path
    // that now names something else.
    EXPECT_TRUE(test_tree::exists(moved));
    EXPECT_TRUE(test_tree::remove_link(root));
    EXPECT_TRUE(RemoveDirectoryW(moved.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplacedByALink, ::testing::Bool(), [](const auto& row) {
    return std::string(row.param ? "ToTheTreeMoved" : "ToADirectoryOutside");
});

}  // namespace
}  // namespace support
