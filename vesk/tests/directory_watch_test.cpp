/*
 * Runs the directory watch and the file clock against real temporary directories. Each watch test
 * registers a directory, changes it and then waits, since a watch reports only changes made after
 * it was added. Events are matched by kind, name and the descriptor that add returned. The clock
 * test brackets one clock reading between two file writes and compares modification times.
 */
#include "directory_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A failed stat fails the test without ending it; the time returned then comes from the zeroed
// struct.
FileTime mtime_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return to_file_time(st.st_mtim);
}

/// Waits for the first event (the bound is only a safety net; the write has already happened).
WatchEvent next_event(DirectoryWatch& watch) {
    const auto events = watch.wait(5s);
    EXPECT_FALSE(events.empty());
    // EXPECT_FALSE lets the test run on, so an empty result must not reach front(). Later events
    // of the same batch are dropped.
    return events.empty() ? WatchEvent{} : events.front();
}

TEST(DirectoryWatch, ReportsAFileOnceItsWriterClosedIt) {
    TempDir dir;
    DirectoryWatch watch;
    const auto wd = watch.add(dir.path(), DirectoryWatch::Interest::files);
    ASSERT_TRUE(wd.has_value());
    // Nothing is queued yet, so the event read below must come from the write.
    EXPECT_TRUE(watch.wait(0ms).empty());
    write_file(dir.path() / "a1-commune.md", "x");
    const WatchEvent event = next_event(watch);
    EXPECT_EQ(event.watch, *wd);
    EXPECT_EQ(event.kind, WatchEventKind::file_written);
    EXPECT_EQ(event.name, "a1-commune.md");
}

TEST(DirectoryWatch, ReportsAFileMovedIn) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "watched");
    // Written outside the watched directory, so only the rename can cause the event.
    write_file(dir.path() / "staged.md", "x");
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path() / "watched", DirectoryWatch::Interest::files));
    std::filesystem::rename(dir.path() / "staged.md", dir.path() / "watched" / "a1-signoff.md");
    const WatchEvent event = next_event(watch);
    EXPECT_EQ(event.kind, WatchEventKind::file_written);
    EXPECT_EQ(event.name, "a1-signoff.md");
}

TEST(DirectoryWatch, ReportsSubdirectoriesAndItsOwnRemoval) {
    TempDir dir;
    const auto parent = dir.path() / "work";
    std::filesystem::create_directory(parent);
    DirectoryWatch watch;
    const auto wd = watch.add(parent, DirectoryWatch::Interest::subdirectories);
    ASSERT_TRUE(wd.has_value());
    std::filesystem::create_directory(parent / ".claude");
    const WatchEvent created = next_event(watch);
    EXPECT_EQ(created.kind, WatchEventKind::directory_created);
    EXPECT_EQ(created.name, ".claude");
    std::filesystem::remove_all(parent);
    bool gone = false;
    // Removing the tree can queue other events before the watch's end, perhaps over several reads.
    // Three waits of 5 s bound a failing run.
    for (int round = 0; round < 3 && !gone; ++round) {
        for (const WatchEvent& e : watch.wait(5s)) {
            gone = gone || (e.kind == WatchEventKind::watch_gone && e.watch == *wd);
        }
    }
    EXPECT_TRUE(gone);
}

TEST(DirectoryWatch, MissingDirectoryIsNoWatchAndWaitTimesOut) {
    TempDir dir;
    DirectoryWatch watch;
    EXPECT_EQ(watch.add(dir.path() / "absent", DirectoryWatch::Interest::files), std::nullopt);
    write_file(dir.path() / "plain", "x");
    // A regular file gives no watch, just like a missing path, and neither throws.
    EXPECT_EQ(watch.add(dir.path() / "plain", DirectoryWatch::Interest::files), std::nullopt);
    EXPECT_TRUE(watch.wait(10ms).empty());
}

TEST(FileClock, OrdersFilesWrittenBeforeAndAfter) {
    TempDir dir;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const auto before = dir.path() / "before";
        write_file(before, "x");
        // Looking at a file's time is what makes the kernel stamp the next change finely.
        const FileTime before_time = mtime_of(before);
        const FileTime now = file_clock_now(dir.path());
        const auto after = dir.path() / "after";
        write_file(after, "y");
        // Equality is allowed because neighbouring steps can get the same timestamp.
        EXPECT_LE(before_time, now);
        EXPECT_GE(mtime_of(after), now);
    }
    // The probe file leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);
}

}  // namespace
}  // namespace vesk
