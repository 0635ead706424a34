// File status on Windows: "the same file" by volume serial number and file id, "one link" by the
// hard link count, a reparse point seen as a link; and the walk and the read of what it reached.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file_api_windows.hpp"
#include "file_status.hpp"
#include "sandbox_walk.hpp"
#include "temp_dir.hpp"
#include "windows_test_tree.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// Every test builds its own temporary tree and checks the mode, size, link count or identity
// reported for entries in it. look() passes a null directory handle and a full UTF-8 path, which
// gives the by-path answer that a handle-relative look is compared with. The walk tests hand the
// parent handle and name from walk_from_home to open_reached, then judge what was opened, in most
// of them against the status the walk recorded. Tests that need a link skip where none can be
// made.
std::optional<FileStatus> look(const fs::path& path) {
    return status_at(nullptr, windows::utf8_of(path).c_str());
}

TEST(FileStatusWindows, TwoLooksAtOneFileAreTheSameFileAndAtTwoAreNot) {
    TempDir dir = TempDir::create("support-status-");
    // Both files hold the same single byte, so neither size nor content can tell them apart below;
    // only their identity can.
    ASSERT_TRUE(test_tree::write_file(dir.path() / "a", "1"));
    ASSERT_TRUE(test_tree::write_file(dir.path() / "b", "1"));
    const auto a = look(dir.path() / "a");
    const auto again = look(dir.path() / "a");
    const auto b = look(dir.path() / "b");
    ASSERT_TRUE(a && again && b);
    EXPECT_TRUE(same_file(*a, *again));
    EXPECT_FALSE(same_file(*a, *b));
    // Siblings in one directory share a volume, so the difference found above has to come from the
    // file id.
    EXPECT_TRUE(same_mount(*a, *b));
    EXPECT_TRUE(is_regular(a->mode));
    EXPECT_EQ(a->links, 1u);
    EXPECT_EQ(a->size, 1u);
}

TEST(FileStatusWindows, AHardLinkIsTheSameFileWithTwoLinks) {
    TempDir dir = TempDir::create("support-status-");
    ASSERT_TRUE(test_tree::write_file(dir.path() / "a", "1"));
    // The new name comes first and the existing file second.
    if (!CreateHardLinkW((dir.path() / "b").c_str(), (dir.path() / "a").c_str(), nullptr)) {
        GTEST_SKIP() << "no hard link can be made here: " << windows::error_text(GetLastError());
    }
    const auto a = look(dir.path() / "a");
    const auto b = look(dir.path() / "b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same_file(*a, *b));
    // The count belongs to the file and not to a name: one link from creating "a" plus one for "b"
    // gives 2, whichever name is looked at.
    EXPECT_EQ(a->links, 2u);
}

TEST(FileStatusWindows, ALookRelativeToADirectoryHandleSeesWhatThePathSees) {
    TempDir dir = TempDir::create("support-status-");
    ASSERT_TRUE(test_tree::write_file(dir.path() / "a", "12345"));
    // Declared after dir, so the handle is closed before dir is destroyed.
    const UniqueHandle handle = windows::open_path(dir.path(), FILE_LIST_DIRECTORY);
    ASSERT_TRUE(handle);
    const auto relative = status_at(handle.get(), "a");
    const auto by_path = look(dir.path() / "a");
    ASSERT_TRUE(relative && by_path);
    EXPECT_TRUE(same_file(*relative, *by_path));
    EXPECT_EQ(relative->size, 5u);
    // The same handle has just resolved "a", so the empty result is down to the name alone.
    EXPECT_FALSE(status_at(handle.get(), "missing"));
}

TEST(FileStatusWindows, ADirectoryLinkIsALinkNotWhatItPointsTo) {
    TempDir dir = TempDir::create("support-status-");
    ASSERT_TRUE(test_tree::make_dir(dir.path() / "target"));
    // make_link returns the reason for a failure, and an empty string means the link was made.
    if (const std::string failed = test_tree::make_link(dir.path() / "link", dir.path() / "target");
        !failed.empty()) {
        GTEST_SKIP() << "no directory link can be made here: " << failed;
    }
    const auto link = look(dir.path() / "link");
    const auto target = look(dir.path() / "target");
    ASSERT_TRUE(link && target);
    // The target exists and is a directory, so a look that followed the link would give the
    // directory type here.
    EXPECT_EQ(link->mode & file_type::mask, file_type::symbolic_link);
    EXPECT_EQ(file_kind(link->mode), "a symbolic link");
    EXPECT_TRUE(test_tree::remove_link(dir.path() / "link"));
}

TEST(SandboxWalkWindows, TheWalkReachesARegularFileAndItsReadIsOfThatFile) {
    TempDir home = TempDir::create("support-walk-");
    ASSERT_TRUE(test_tree::make_dir(home.path() / "sub"));
    ASSERT_TRUE(test_tree::write_file(home.path() / "sub" / "file", "abc"));
    const SandboxEntry entry = walk_from_home(home.path(), home.path() / "sub" / "file");
    // An empty refusal means the walk was not stopped; whether it found an entry is a separate
    // question, asked of status next.
    ASSERT_EQ(entry.refusal, "");
    ASSERT_TRUE(entry.status);
    EXPECT_TRUE(is_regular(entry.status->mode));
    const OpenedFile opened = open_reached(entry.parent.get(), entry.name);
    EXPECT_EQ(opened.error, 0);
    EXPECT_TRUE(opened.is_regular_file_seen(*entry.status));
}

TEST(SandboxWalkWindows, ALinkOnTheWayEndsTheWalk) {
    // Made before home, so it is destroyed after it: the link's target outlasts the directory that
    // holds the link.
    TempDir outside = TempDir::create("support-outside-");
    ASSERT_TRUE(test_tree::write_file(outside.path() / "secret", "s"));
    TempDir home = TempDir::create("support-walk-");
    if (const std::string failed = test_tree::make_link(home.path() / "link", outside.path());
        !failed.empty()) {
        GTEST_SKIP() << "no directory link can be made here: " << failed;
    }
    // The link is a middle component here, with "secret" still to be reached through it.
    const SandboxEntry entry = walk_from_home(home.path(), home.path() / "link" / "secret");
    EXPECT_NE(entry.refusal.find("is a link (a reparse point)"), std::string::npos)
        << entry.refusal;
    // A refusal is an outcome of its own: there is no status, yet the entry is not reported
    // missing either.
    EXPECT_FALSE(entry.status);
    EXPECT_FALSE(entry.missing);
    EXPECT_TRUE(test_tree::remove_link(home.path() / "link"));
}

TEST(SandboxWalkWindows, TheReadRefusesALinkAsTheLastComponent) {
    TempDir home = TempDir::create("support-walk-");
    ASSERT_TRUE(test_tree::make_dir(home.path() / "target"));
    if (const std::string failed =
            test_tree::make_link(home.path() / "link", home.path() / "target");
        !failed.empty()) {
        GTEST_SKIP() << "no directory link can be made here: " << failed;
    }
    // As the last component the link does not end the walk: it is reported as an entry with the
    // link's own type, and turning it down is left to the check after opening.
    const SandboxEntry entry = walk_from_home(home.path(), home.path() / "link");
    ASSERT_EQ(entry.refusal, "");
    ASSERT_TRUE(entry.status);
    EXPECT_EQ(entry.status->mode & file_type::mask, file_type::symbolic_link);
    const OpenedFile opened = open_reached(entry.parent.get(), entry.name);
    EXPECT_FALSE(opened.is_regular_file_seen(*entry.status));
    EXPECT_TRUE(test_tree::remove_link(home.path() / "link"));
}

TEST(SandboxWalkWindows, TheReadRefusesALinkToAFileOutside) {
    TempDir outside = TempDir::create("support-outside-");
    ASSERT_TRUE(test_tree::write_file(outside.path() / "secret", "s"));
    TempDir home = TempDir::create("support-walk-");
    // Unlike a link to a directory, this one leads to a regular file, so an open that followed it
    // would end at something regular.
    if (const std::string failed =
            test_tree::make_link(home.path() / "file", outside.path() / "secret");
        !failed.empty()) {
        GTEST_SKIP() << "no file link can be made here: " << failed;
    }
    const SandboxEntry entry = walk_from_home(home.path(), home.path() / "file");
    ASSERT_EQ(entry.refusal, "");
    ASSERT_TRUE(entry.status);
    EXPECT_EQ(entry.status->mode & file_type::mask, file_type::symbolic_link);
    const OpenedFile opened = open_reached(entry.parent.get(), entry.name);
    EXPECT_FALSE(opened.is_regular_file_seen(*entry.status));
    // The open still yields a status, and its type shows that the link itself was opened, not
    // "secret" behind it.
    ASSERT_TRUE(opened.status);
    EXPECT_EQ(opened.status->mode & file_type::mask, file_type::symbolic_link);
    EXPECT_TRUE(test_tree::remove_link(home.path() / "file"));
}

TEST(SandboxWalkWindows, AHardLinkedFileHasMoreThanOneLink) {
    TempDir home = TempDir::create("support-walk-");
    ASSERT_TRUE(test_tree::write_file(home.path() / "file", "abc"));
    if (!CreateHardLinkW((home.path() / "twin").c_str(), (home.path() / "file").c_str(), nullptr)) {
        GTEST_SKIP() << "no hard link can be made here: " << windows::error_text(GetLastError());
    }
    const SandboxEntry entry = walk_from_home(home.path(), home.path() / "file");
    ASSERT_TRUE(entry.status);
    const OpenedFile opened = open_reached(entry.parent.get(), entry.name);
    ASSERT_TRUE(opened.status);
    // Read from the opened file and not from the walk's entry, so the second name shows at the
    // point of reading too.
    EXPECT_EQ(opened.status->links, 2u);
}

}  // namespace
}  // namespace support
