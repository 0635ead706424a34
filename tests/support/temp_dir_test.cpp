#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "live_resources.hpp"
#include "refused_calls.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;
using testing::RefusedCall;
using testing::run_refusing;
using testing::write_file;

TEST(TempDir, CreatesDistinctDirectoriesUnderTheTemporaryDirectory) {
    const TempDir first = TempDir::create("support-tempdir-");
    const TempDir second = TempDir::create("support-tempdir-");
    for (const TempDir* dir : {&first, &second}) {
        EXPECT_TRUE(fs::is_directory(dir->path())) << dir->path();
        EXPECT_EQ(dir->path().parent_path(), temp_root());
        EXPECT_EQ(dir->path().filename().string().rfind("support-tempdir-", 0), 0U) << dir->path();
        EXPECT_TRUE(fs::is_empty(dir->path()));
    }
    EXPECT_NE(first.path(), second.path());
}

TEST(TempDir, RemovesNestedContentButNotWhatLinksPointTo) {
    const TempDir outside = TempDir::create("support-tempdir-outside-");
    write_file(outside.path() / "survivor", "must stay");
    fs::path removed;
    {
        const TempDir dir = TempDir::create("support-tempdir-");
        removed = dir.path();
        fs::create_directories(dir.path() / "a" / "b" / "c");
        write_file(dir.path() / "top", "x");
        write_file(dir.path() / "a" / "b" / "c" / "deep", "y");
        fs::create_directory_symlink(outside.path(), dir.path() / "a" / "link");
    }
    EXPECT_FALSE(fs::exists(removed)) << removed;
    EXPECT_TRUE(fs::exists(outside.path() / "survivor"));
}

TEST(TempDir, AKeptDirectoryOutlivesItsOwnerAndTheInterruptCleanUp) {
    fs::path original;
    fs::path kept;
    {
        TempDir dir = TempDir::create("support-tempdir-");
        original = dir.path();
        write_file(dir.path() / "evidence", "kept");
        kept = dir.keep();
        EXPECT_TRUE(dir.path().empty());
    }
    EXPECT_EQ(kept, original);
    EXPECT_TRUE(fs::exists(kept / "evidence"));
    {
        // What an interrupt's clean-up would remove no longer holds it.
        const auto held = hold_temp_dirs();
        for (const auto& [dir, pinned] : live_resources::temp_dirs(held)) {
            EXPECT_NE(dir, original);
        }
    }
    fs::remove_all(kept);
}

TEST(TempDir, MovingHandsOverTheDirectory) {
    std::optional<TempDir> source(TempDir::create("support-tempdir-"));
    const fs::path first = source->path();
    TempDir target(std::move(*source));
    EXPECT_TRUE(source->path().empty());
    EXPECT_EQ(target.path(), first);
    source.reset();  // a moved-from owner removes nothing
    EXPECT_TRUE(fs::is_directory(first));

    TempDir other = TempDir::create("support-tempdir-");
    const fs::path second = other.path();
    target = std::move(other);  // the directory target held goes; it now holds the second
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(target.path(), second);
    EXPECT_TRUE(other.path().empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_TRUE(fs::is_directory(second));
}

/// Points TMPDIR somewhere for one test and puts it back afterwards.
class TempDirWithTmpdir : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = ::getenv("TMPDIR")) {
            m_old = old;
        }
    }
    void TearDown() override {
        if (m_old) {
            ::setenv("TMPDIR", m_old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    std::optional<std::string> m_old;
};

TEST_F(TempDirWithTmpdir, UnusableTemporaryDirectoryThrowsNamingTmpdirAndItsValue) {
    const TempDir parent = TempDir::create("support-tempdir-parent-");
    const std::string missing = (parent.path() / "missing").string();
    ASSERT_EQ(::setenv("TMPDIR", missing.c_str(), 1), 0);
    EXPECT_SYSTEM_ERROR(TempDir::create("never-"), std::errc::no_such_file_or_directory,
                        "TMPDIR '" + missing + "'");
}

// mkdtemp needs no descriptor, pinning the new directory does: out of descriptors, the directory
// just made goes again, and the reason is thrown.
TEST_F(TempDirWithTmpdir, OutOfDescriptorsNothingIsLeftBehind) {
    const TempDir parent = TempDir::create("support-tempdir-parent-");
    ASSERT_EQ(::setenv("TMPDIR", parent.path().c_str(), 1), 0);
    EXPECT_EQ(testing::system_error_without_descriptors([] { (void)TempDir::create("never-"); }),
              EMFILE);
    EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST_F(TempDirWithTmpdir, EmptyTmpdirCountsAsUnset) {
    ASSERT_EQ(::setenv("TMPDIR", "", 1), 0);
    EXPECT_EQ(temp_root(), fs::path("/tmp"));
    normalise_tmpdir();
    EXPECT_EQ(::getenv("TMPDIR"), nullptr);
}

TEST_F(TempDirWithTmpdir, RelativeTmpdirIsMadeAbsolute) {
    const TempDir parent = TempDir::create("support-tempdir-parent-");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(parent.path());
    ASSERT_EQ(::setenv("TMPDIR", "./sub/../rel", 1), 0);
    normalise_tmpdir();
    fs::current_path(old_cwd);
    const char* value = ::getenv("TMPDIR");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(fs::path(value), parent.path() / "rel");
}

TEST(TempDir, HostileUmaskStillGivesAUsableDirectory) {
    const mode_t old = ::umask(0777);
    std::optional<TempDir> dir;
    try {
        dir.emplace(TempDir::create("support-tempdir-umask-"));
    } catch (...) {
        ::umask(old);
        throw;
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
}

// The owner a directory was moved from may end first: the new owner still removes it.
TEST(TempDir, AMovedDirectoryIsRemovedAfterItsFormerOwnerEnded) {
    fs::path moved;
    {
        TempDir target = TempDir::create("support-tempdir-");
        {
            TempDir source = TempDir::create("support-tempdir-");
            moved = source.path();
            write_file(moved / "file", "x");
            target = std::move(source);
        }
        EXPECT_TRUE(fs::is_directory(moved));
    }
    EXPECT_FALSE(fs::exists(moved)) << moved;
}

/// How many descriptors this process has open (the listing's own included).
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

bool registered(const fs::path& dir) {
    const auto held = hold_temp_dirs();
    const auto listed = live_resources::temp_dirs(held);
    return std::any_of(listed.begin(), listed.end(),
                       [&dir](const auto& entry) { return entry.first == dir; });
}

// An owner done with its directory (at its end, when another is moved into it, or by keep())
// holds nothing more: no descriptor stays open, and an interrupt's clean-up no longer lists the
// directory, whose pinning descriptor would by then be closed or another file's.
TEST(TempDir, AnOwnerDoneWithItsDirectoryHoldsNoDescriptorAndLeavesNoEntry) {
    const std::size_t before = open_descriptors();
    fs::path ended;
    {
        const TempDir dir = TempDir::create("support-tempdir-");
        ended = dir.path();
        EXPECT_TRUE(registered(ended));
    }
    EXPECT_FALSE(registered(ended));
    EXPECT_EQ(open_descriptors(), before);
    {
        TempDir dir = TempDir::create("support-tempdir-");
        const fs::path replaced = dir.path();
        dir = TempDir::create("support-tempdir-");
        EXPECT_FALSE(registered(replaced));
        EXPECT_TRUE(registered(dir.path()));
    }
    EXPECT_EQ(open_descriptors(), before);
    TempDir dir = TempDir::create("support-tempdir-");
    const fs::path kept = dir.keep();
    EXPECT_EQ(open_descriptors(), before) << "the kept directory's owner still holds a descriptor";
    fs::remove_all(kept);
}

// Where the new directory's mode cannot be set, it goes again, and the reason is thrown naming
// it.
TEST_F(TempDirWithTmpdir, AModeThatCannotBeSetLeavesNothingBehind) {
    const TempDir parent = TempDir::create("support-tempdir-parent-");
    ASSERT_EQ(::setenv("TMPDIR", parent.path().c_str(), 1), 0);
    const RefusedCall refused[] = {{SYS_chmod, EPERM}, {SYS_fchmodat, EPERM}};
    const int end = run_refusing(refused, k_safety_net, [] {
        try {
            static_cast<void>(TempDir::create("never-"));
        } catch (const std::system_error& e) {
            return e.code() == std::errc::operation_not_permitted &&
                           std::string(e.what()).find(
                               "cannot set the mode of temporary "
                               "directory") != std::string::npos
                       ? 0
                       : 2;
        }
        return 1;
    });
    EXPECT_EQ(end, 0) << "1: no error, 2: another error";
    EXPECT_TRUE(fs::is_empty(parent.path()));
}

// Without TMPDIR (unset or empty) the directory goes into /tmp, and a failure there says so.
// mkdir refused as on a full disk, so that /tmp itself is never harmed.
TEST_F(TempDirWithTmpdir, AFailureInTmpNamesItAndThatTmpdirIsNotSet) {
    const RefusedCall refused[] = {{SYS_mkdir, ENOSPC}, {SYS_mkdirat, ENOSPC}};
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "TMPDIR empty" : "TMPDIR unset");
        ASSERT_EQ(empty ? ::setenv("TMPDIR", "", 1) : ::unsetenv("TMPDIR"), 0);
        const int end = run_refusing(refused, k_safety_net, [] {
            try {
                static_cast<void>(TempDir::create("never-"));
            } catch (const std::system_error& e) {
                return e.code() == std::errc::no_space_on_device &&
                               std::string(e.what()).find("in /tmp (TMPDIR is not set)") !=
                                   std::string::npos
                           ? 0
                           : 2;
            }
            return 1;
        });
        EXPECT_EQ(end, 0) << "1: no error, 2: another error or message";
    }
}

}  // namespace
}  // namespace support
