// The directory watch and the file system's clock through their seam alone, so that each
// platform's file (inotify, ReadDirectoryChangesW) is held to the same table.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "directory_watch.hpp"
#include "drop_file.hpp"
#include "scratch_files.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

/// What a test does in the watched directory `dir` (whose parent is the test's own), and the
/// event it must bring.
struct WatchRow {
    const char* name;
    DirectoryWatch::Interest interest;
    std::function<void(const std::filesystem::path& dir)> act;
    WatchEventKind kind;
    const char* entry;
};

[[maybe_unused]] void PrintTo(const WatchRow& row, std::ostream* out) {
    *out << row.name;
}

class WatchReports : public ::testing::TestWithParam<WatchRow> {};

/// Waits until `watch` reports `kind` for `entry` on watch `id`; the bound is only a safety net,
/// since the change has already happened. A platform may report more than one event for one
/// change (Windows reports a new file's creation and then its content).
bool sees(DirectoryWatch& watch, int id, WatchEventKind kind, const std::string& entry) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        for (const WatchEvent& event : watch.wait(1s)) {
            if (event.watch == id && event.kind == kind && event.name == entry) {
                return true;
            }
        }
    }
    return false;
}

TEST_P(WatchReports, TheChange) {
    const WatchRow& row = GetParam();
    const TempDir dir;
    const auto watched = dir.path() / "watched";
    std::filesystem::create_directory(watched);
    DirectoryWatch watch;
    const auto id = watch.add(watched, row.interest);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(watch.wait(0ms).empty()) << "an event before any change";
    row.act(watched);
    EXPECT_TRUE(sees(watch, *id, row.kind, row.entry));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchReports,
    ::testing::Values(WatchRow{"a_file_written", DirectoryWatch::Interest::files,
                               [](const std::filesystem::path& dir) {
                                   write_file(dir / "a1-commune.md", "x");
                               },
                               WatchEventKind::file_written, "a1-commune.md"},
                      WatchRow{"a_file_moved_in", DirectoryWatch::Interest::files,
                               [](const std::filesystem::path& dir) {
                                   write_file(dir.parent_path() / "staged.md", "x");
                                   std::filesystem::rename(dir.parent_path() / "staged.md",
                                                           dir / "a1-signoff.md");
                               },
                               WatchEventKind::file_written, "a1-signoff.md"},
                      WatchRow{"a_subdirectory_created", DirectoryWatch::Interest::subdirectories,
                               [](const std::filesystem::path& dir) {
                                   std::filesystem::create_directory(dir / ".claude");
                               },
                               WatchEventKind::directory_created, ".claude"},
                      WatchRow{"a_subdirectory_moved_in", DirectoryWatch::Interest::subdirectories,
                               [](const std::filesystem::path& dir) {
                                   std::filesystem::create_directory(dir.parent_path() / "staged");
                                   std::filesystem::rename(dir.parent_path() / "staged",
                                                           dir / ".claude");
                               },
                               WatchEventKind::directory_created, ".claude"}),
    [](const ::testing::TestParamInfo<WatchRow>& row) { return std::string(row.param.name); });

// A drop counts once its writer has closed it, never half-written: while the writer holds it
// open, no wait reports it, whatever it has written by then.
TEST(WatchSeam, AFileIsReportedOnceItsWriterHasClosedIt) {
    const TempDir dir;
    DirectoryWatch watch;
    const auto id = watch.add(dir.path(), DirectoryWatch::Interest::files);
    ASSERT_TRUE(id.has_value());
    std::ofstream writer(dir.path() / "a1-commune.md", std::ios::binary);
    writer << "first half, ";
    writer.flush();
    const auto reported = [&](std::chrono::milliseconds bound) {
        for (const WatchEvent& event : watch.wait(bound)) {
            if (event.kind == WatchEventKind::file_written && event.name == "a1-commune.md") {
                return true;
            }
        }
        return false;
    };
    // Two waits, long enough for a creation or a change to have been reported many times over.
    EXPECT_FALSE(reported(200ms)) << "reported while its writer holds it open";
    writer << "second half\n";
    writer.flush();
    EXPECT_FALSE(reported(200ms)) << "reported while its writer holds it open";
    writer.close();
    EXPECT_TRUE(sees(watch, *id, WatchEventKind::file_written, "a1-commune.md"));
}

// One write of a drop is one event, however many changes the platform counts in it (Windows
// reports a file's creation and its content apart): a listener that took the drop with the
// first would otherwise say it was "already recorded" for the others.
TEST(WatchSeam, OneWriteIsReportedOnce) {
    const TempDir dir;
    DirectoryWatch watch;
    const auto id = watch.add(dir.path(), DirectoryWatch::Interest::files);
    ASSERT_TRUE(id.has_value());
    write_file(dir.path() / "a1-commune.md", "x");
    // Every change of the write is queued by the time the wait looks.
    std::this_thread::sleep_for(200ms);
    std::size_t reports = 0;
    for (const WatchEvent& event : watch.wait(5s)) {
        reports += event.watch == *id && event.kind == WatchEventKind::file_written &&
                   event.name == "a1-commune.md";
    }
    EXPECT_EQ(reports, 1U);
    for (const WatchEvent& event : watch.wait(200ms)) {
        EXPECT_NE(event.name, "a1-commune.md") << "reported again in a later batch";
    }
}

TEST(WatchSeam, NoWatchOnAMissingDirectoryOrAFile) {
    const TempDir dir;
    write_file(dir.path() / "file", "x");
    DirectoryWatch watch;
    EXPECT_EQ(watch.add(dir.path() / "missing", DirectoryWatch::Interest::files), std::nullopt);
    EXPECT_EQ(watch.add(dir.path() / "file", DirectoryWatch::Interest::files), std::nullopt);
}

// The start time a listener takes: no file written after it carries an earlier time, and the
// file it is read from is gone again.
TEST(FileClockSeam, AFileWrittenAfterTheReadingIsNoEarlierAndNothingIsLeft) {
    const TempDir dir;
    const FileTime start = file_clock_now(dir.path());
    write_file(dir.path() / "a1-commune.md", "x");
    const auto drop = read_drop_file(dir.path() / "a1-commune.md", DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_GE(drop->modified, start);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"a1-commune.md"});
}

}  // namespace
}  // namespace vesk
