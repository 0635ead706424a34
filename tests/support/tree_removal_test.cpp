// Removal of trees a hostile product may leave: links that point outside, unreadable
// directories, deep nesting, a tree moved away under our feet, and mounts inside.

#include "tree_removal.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

bool mentions(const std::vector<std::string>& problems, const std::string& part) {
    return joined(problems).find(part) != std::string::npos;
}

/// A scratch area with a tree to remove and, beside it, an "outside" that must survive.
class TreeRemoval : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(m_tree);
        fs::create_directories(m_outside);
        write_file(m_outside / "survivor", "must stay");
    }

    std::vector<std::string> remove_tree() {
        const PinnedDir pinned = pin_dir(m_tree);
        const UniqueFd owner(pinned.fd);
        return remove_pinned_tree(pinned, m_tree);
    }

    void expect_outside_intact() { EXPECT_EQ(read_file(m_outside / "survivor"), "must stay"); }

    TempDir m_scratch = TempDir::create("support-tree-");
    fs::path m_tree = m_scratch.path() / "tree";
    fs::path m_outside = m_scratch.path() / "outside";
};

TEST_F(TreeRemoval, APathLeftInPlaceIsQuotedAndEscapedOnOneLine) {
    // A sandbox moved away leaves its own path in the report: here, one with a newline and a
    // terminal control in it.
    const fs::path odd = m_scratch.path() / "odd\nname\x1b[2J";
    fs::create_directory(odd);
    const PinnedDir pinned = pin_dir(odd);
    const UniqueFd owner(pinned.fd);
    fs::rename(odd, m_scratch.path() / "moved");
    EXPECT_EQ(remove_pinned_tree(pinned, odd),
              std::vector<std::string>{"left in place: \"" + m_scratch.path().string() +
                                       "/odd\\nname\\u{1b}[2J\" no longer names the directory "
                                       "made for it (moved or replaced)"});
}

TEST_F(TreeRemoval, LinksAreRemovedNeverFollowed) {
    fs::create_directories(m_tree / "a" / "b");
    fs::create_directory_symlink(m_outside, m_tree / "a" / "to_outside_dir");
    fs::create_symlink(m_outside / "survivor", m_tree / "a" / "b" / "to_outside_file");
    fs::create_symlink(m_scratch.path() / "nowhere", m_tree / "dangling");
    fs::create_hard_link(m_outside / "survivor", m_tree / "hard_link");
    ASSERT_EQ(::mkfifo((m_tree / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(joined(remove_tree()), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_tree)));
    expect_outside_intact();
    EXPECT_TRUE(fs::exists(m_outside / "survivor"));
}

TEST_F(TreeRemoval, ARemovalOutOfTimeStopsAndNamesTheTreeOnceForAllThatIsLeft) {
    fs::create_directories(m_tree / "a" / "b");
    write_file(m_tree / "a" / "file", "x");
    const PinnedDir pinned = pin_dir(m_tree);
    const UniqueFd owner(pinned.fd);
    const BoundedRemoval removal =
        remove_pinned_tree_within(pinned, m_tree, std::chrono::milliseconds(0));
    EXPECT_TRUE(removal.stopped);
    EXPECT_EQ(removal.removed, 0U);
    EXPECT_EQ(joined(removal.left), "left in place: \"" + m_tree.string() +
                                        "\" and what is still in it: its removal stopped at "
                                        "its 0 s limit, after 0 entries\n");
    EXPECT_TRUE(fs::exists(m_tree / "a" / "b"));
    EXPECT_EQ(read_file(m_tree / "a" / "file"), "x");
}

TEST_F(TreeRemoval, ARemovalWithinItsBudgetCountsEveryEntryItRemoved) {
    fs::create_directories(m_tree / "a" / "b");
    write_file(m_tree / "a" / "file", "x");
    fs::create_symlink(m_outside / "survivor", m_tree / "link");
    const PinnedDir pinned = pin_dir(m_tree);
    const UniqueFd owner(pinned.fd);
    // A safety net, never reached: the tree holds four entries and its root.
    const BoundedRemoval removal =
        remove_pinned_tree_within(pinned, m_tree, std::chrono::minutes(1));
    EXPECT_FALSE(removal.stopped);
    EXPECT_EQ(joined(removal.left), "");
    EXPECT_EQ(removal.removed, 5U);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_tree)));
    expect_outside_intact();
}

TEST(DurationText, GivesWholeSecondsInSecondsAndTheRestInMilliseconds) {
    EXPECT_EQ(duration_text(std::chrono::seconds(5)), "5 s");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1500 ms");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(0)), "0 s");
}

TEST_F(TreeRemoval, RootThatIsASymbolicLinkCannotBePinned) {
    fs::create_directory_symlink(m_outside, m_scratch.path() / "link");
    EXPECT_THROW((void)pin_dir(m_scratch.path() / "link"), std::system_error);
}

/// Makes `levels` directories "d", each inside the one before, in `top`; one level at a time from
/// descriptors, since the whole path would pass PATH_MAX.
void make_nested(const fs::path& top, int levels) {
    UniqueFd at(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels; ++level) {
        ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
        at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at) << level;
    }
}

TEST_F(TreeRemoval, NestingAsDeepAsTheBoundGoesWhole) {
    make_nested(m_tree, 400);
    EXPECT_EQ(joined(remove_tree()), "");
    EXPECT_FALSE(fs::exists(m_tree));
}

TEST_F(TreeRemoval, NestingDeeperThanTheBoundIsLeftAndReported) {
    constexpr int k_levels = 401;  // one past the bound
    make_nested(m_tree, k_levels);
    const auto problems = remove_tree();
    fs::path deepest = m_tree;
    for (int level = 0; level < k_levels; ++level) {
        deepest /= "d";
    }
    EXPECT_EQ(joined(problems), "left in place: \"" + deepest.string() +
                                    "\" lies deeper than 400 directory levels\n");
    EXPECT_TRUE(fs::is_directory(deepest));
    // What is left is ours; take it apart bottom-up by renaming each level up to the top.
    for (int level = k_levels; level > 0; --level) {
        const fs::path inner = m_tree / "d" / "d";
        if (!fs::exists(inner)) {
            break;
        }
        fs::rename(inner, m_scratch.path() / "hoisted");
        fs::remove(m_tree / "d");
        fs::rename(m_scratch.path() / "hoisted", m_tree / "d");
    }
    fs::remove_all(m_tree);
}

// Each level being emptied holds one descriptor. When they run out one level down, that
// directory cannot be read: it is reported once, with what holds it left in place, and the rest
// still goes.
TEST_F(TreeRemoval, DirectoryThatCannotBeReadIsReportedOnceAndLeft) {
    fs::create_directories(m_tree / "a" / "b");
    write_file(m_tree / "file", "goes");
    const PinnedDir pinned = pin_dir(m_tree);
    const UniqueFd owner(pinned.fd);
    rlimit limits{};
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0) << std::strerror(errno);
    ASSERT_GE(lowest_free, 0) << std::strerror(errno);
    ::close(lowest_free);
    // Two: the root's descriptor the removal copies, then the root opened for reading. "a" can
    // still be pinned (the copy is closed by then), not opened for reading as well.
    rlimit scarce = limits;
    scarce.rlim_cur = static_cast<rlim_t>(lowest_free + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0) << std::strerror(errno);
    const std::vector<std::string> problems = remove_pinned_tree(pinned, m_tree);
    // Raising the soft limit back to where it was is always allowed.
    ::setrlimit(RLIMIT_NOFILE, &limits);
    ASSERT_EQ(problems.size(), 1U) << joined(problems);
    EXPECT_TRUE(mentions(problems, (m_tree / "a").string() + "\" cannot be read: "))
        << joined(problems);
    EXPECT_TRUE(fs::exists(m_tree / "a" / "b"));
    EXPECT_FALSE(fs::exists(m_tree / "file"));
}

TEST_F(TreeRemoval, TreeMovedAwayAndReplacedByALinkLeavesTheOutsideAlone) {
    write_file(m_tree / "inside", "x");
    const PinnedDir pinned = pin_dir(m_tree);
    const UniqueFd owner(pinned.fd);
    const fs::path moved = m_scratch.path() / "moved";
    fs::rename(m_tree, moved);
    fs::create_directory_symlink(m_outside, m_tree);

    const auto problems = remove_pinned_tree(pinned, m_tree);
    EXPECT_TRUE(
        mentions(problems, "\"" + m_tree.string() + "\" no longer names the directory made for it"))
        << joined(problems);
    expect_outside_intact();
    EXPECT_TRUE(fs::is_empty(moved)) << "the pinned tree itself is still emptied";
}

/// Builds directories without any permission, with content, and removes them as a user whom the
/// permissions bind: as root, in a child that gives up root first.
TEST_F(TreeRemoval, UnreadableDirectoriesGetTheirOwnersPermissionsBack) {
    fs::create_directories(m_tree / "locked" / "inner");
    write_file(m_tree / "locked" / "inner" / "file", "x");
    write_file(m_tree / "locked" / "file", "y");
    ASSERT_EQ(::chmod((m_tree / "locked" / "inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((m_tree / "locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(m_tree.c_str(), 0500), 0);  // not even writable: entries cannot go

    if (::geteuid() != 0) {
        EXPECT_EQ(joined(remove_tree()), "");
        EXPECT_FALSE(fs::exists(m_tree));
        return;
    }
    constexpr uid_t k_nobody = 65534;
    for (const fs::path& p :
         {m_scratch.path(), m_tree, m_tree / "locked", m_tree / "locked" / "inner",
          m_tree / "locked" / "inner" / "file", m_tree / "locked" / "file"}) {
        ASSERT_EQ(::lchown(p.c_str(), k_nobody, k_nobody), 0) << p;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe work would be strictly right after fork in a threaded process;
        // this test process runs one thread here.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(k_nobody, k_nobody, k_nobody) != 0 ||
            ::setresuid(k_nobody, k_nobody, k_nobody) != 0) {
            ::_exit(2);
        }
        const bool ok = remove_tree().empty() && !fs::exists(m_tree);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot give up root; 1: the tree was not removed";
    EXPECT_FALSE(fs::exists(m_tree));
}

/// Enters the mount namespace before anything is made: a base class, so that it comes before
/// the scratch directory of TreeRemoval.
struct OwnMountNamespace {
    int isolation_error = support::testing::enter_own_mount_namespace();
};

/// Mounts need root, and a mount namespace of this test process's own, so that nothing stays
/// mounted on the machine whatever happens to the test.
class TreeRemovalWithMount : private OwnMountNamespace,
                             public TreeRemoval,
                             public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting needs root";
        }
        if (isolation_error != 0) {
            GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(isolation_error);
        }
        TreeRemoval::SetUp();
    }
};

TEST_P(TreeRemovalWithMount, MountInsideIsNeitherEnteredNorRemovedAndIsReported) {
    const std::string kind = GetParam();
    // A file mounted over a file: unlinking it fails with EBUSY.
    const bool on_a_file = kind == "file";
    const fs::path point = m_tree / "sub" / (on_a_file ? "mounted_file" : "mounted");
    fs::create_directories(point.parent_path());
    if (on_a_file) {
        write_file(point, "covered");
    } else {
        fs::create_directory(point);
    }
    write_file(m_tree / "sub" / "ordinary", "x");
    if (on_a_file) {
        const fs::path survivor = m_outside / "survivor";
        ASSERT_EQ(::mount(survivor.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    } else if (kind == "bind") {
        ASSERT_EQ(::mount(m_outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    } else {
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0)
            << std::strerror(errno);
        write_file(point / "on_the_other_file_system", "z");
    }

    const auto problems = remove_tree();
    EXPECT_TRUE(mentions(problems, "left in place: \"" + point.string() + "\" is another mount"))
        << joined(problems);
    // Named once: the directories around it are left without further complaint.
    EXPECT_EQ(problems.size(), 1U) << joined(problems);
    EXPECT_FALSE(fs::exists(m_tree / "sub" / "ordinary"));
    EXPECT_TRUE(on_a_file ? fs::is_regular_file(point) : fs::is_directory(point));
    if (kind != "tmpfs") {
        expect_outside_intact();
    } else {
        EXPECT_EQ(read_file(point / "on_the_other_file_system"), "z");
    }
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
    expect_outside_intact();
    EXPECT_EQ(joined(remove_tree()), "");
}

// The product may mount something over the tree itself: what the pinned tree held still goes,
// the mount and what is on it stay.
TEST_F(TreeRemovalWithMount, MountOnTopOfTheTreeIsLeftAndReported) {
    write_file(m_tree / "inside", "x");
    const PinnedDir pinned = pin_dir(m_tree);
    const UniqueFd owner(pinned.fd);
    ASSERT_EQ(::mount("tmpfs", m_tree.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    write_file(m_tree / "on_top", "z");

    EXPECT_EQ(remove_pinned_tree(pinned, m_tree),
              std::vector<std::string>{"left in place: \"" + m_tree.string() +
                                       "\" has another mount on top of it (not entered, not "
                                       "removed)"});
    EXPECT_EQ(read_file(m_tree / "on_top"), "z");
    ASSERT_EQ(::umount2(m_tree.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(fs::is_empty(m_tree)) << "the pinned tree itself is still emptied";
}

INSTANTIATE_TEST_SUITE_P(Kinds, TreeRemovalWithMount, ::testing::Values("bind", "tmpfs", "file"));

}  // namespace
}  // namespace support
