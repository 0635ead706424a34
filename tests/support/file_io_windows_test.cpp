// The file steps' seam on Windows, under Wine too: a new file never replaces what is there (a
// link included, whose target stays as it was), a replaced file holds just what was written, a
// last write moves where it was told, and a directory reached through a link is never opened for
// listing.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "file_api_windows.hpp"
#include "file_io.hpp"
#include "temp_dir.hpp"
#include "windows_test_tree.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// Each test builds real files in temporary directories, runs the file calls on them and checks the
// outcome by a separate route: a stream for content, the attributes for the time. This reader
// takes the whole file in binary mode, so that a line end is compared as the bytes on disk. It
// gives an empty string when the file cannot be opened, which the expected contents here, none of
// them empty, would show as a mismatch.
std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileIoWindows, ANewFileReplacesNeitherAFileNorALinkNorItsTarget) {
    TempDir dir = TempDir::create("support-file-io-");
    TempDir outside = TempDir::create("support-file-io-outside-");
    ASSERT_TRUE(test_tree::write_file(dir.path() / "there", "old"));
    ASSERT_TRUE(test_tree::write_file(outside.path() / "canary", "canary"));
    ASSERT_EQ(test_tree::make_link(dir.path() / "link", outside.path() / "canary"), "");
    // One name is a plain file and the other a link to a file that exists, so both the entry
    // itself and a link's target are put at risk.
    for (const char* name : {"there", "link"}) {
        int error = 0;
        const UniqueFile file = create_file(dir.path() / name, Existing::refuse, error);
        EXPECT_FALSE(file) << name;
        EXPECT_TRUE(is_already_there(error)) << name << ": " << file_error_text(error);
    }
    // The error alone would not show that nothing was touched: an open that truncates before it
    // fails would leave these contents empty.
    EXPECT_EQ(content_of(dir.path() / "there"), "old");
    EXPECT_EQ(content_of(outside.path() / "canary"), "canary");
    EXPECT_TRUE(test_tree::remove_link(dir.path() / "link"));
}

TEST(FileIoWindows, AReplacedFileHoldsWhatWasWrittenAndReadsBackToItsEnd) {
    TempDir dir = TempDir::create("support-file-io-");
    const fs::path path = dir.path() / "file";
    // The old content has 25 bytes and the new one 4, so without truncation 21 old bytes would
    // remain behind the new ones.
    ASSERT_TRUE(test_tree::write_file(path, "a much longer old content"));
    int error = 0;
    UniqueFile file = create_file(path, Existing::truncate, error);
    ASSERT_TRUE(file) << file_error_text(error);
    ASSERT_EQ(write_all_to(file.get(), "new\n"), 0);
    // The file is moved in, so the handle is closed here, and its result checked, before the
    // content is read back.
    ASSERT_EQ(close_file(std::move(file)), 0);
    EXPECT_EQ(content_of(path), "new\n");

    const UniqueHandle read = windows::open_path(path, GENERIC_READ);
    ASSERT_TRUE(read);
    // With room for 16 bytes and only 4 in the file, the first read comes back short. The second
    // starts at the end and must give 0 bytes without an error.
    std::string bytes(16, '\0');
    const ReadResult first = read_some(read.get(), bytes.data(), bytes.size());
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(bytes.substr(0, first.bytes), "new\n");
    const ReadResult end = read_some(read.get(), bytes.data(), bytes.size());
    EXPECT_EQ(end.error, 0);
    EXPECT_EQ(end.bytes, 0u);
}

TEST(FileIoWindows, ALastWriteMovesToTheTimeGiven) {
    TempDir dir = TempDir::create("support-file-io-");
    const fs::path path = dir.path() / "drop.md";
    ASSERT_TRUE(test_tree::write_file(path, "body"));
    // 2001-09-09T01:46:40Z: 1e9 s after 1970, far from the file's own time of now.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
    int error = 0;
    const UniqueFile file = open_for_writing(path, error);
    ASSERT_TRUE(file) << file_error_text(error);
    ASSERT_EQ(set_last_write(file.get(), when), 0);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(
        GetFileAttributesExW(windows::long_path(path).c_str(), GetFileExInfoStandard, &data));
    // The time comes as two 32-bit halves. The high one is widened before the shift, because
    // shifting a 32-bit value by 32 is undefined.
    const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    // 100 ns ticks since 1601: 11644473600 s before 1970, then the 1e9 s.
    EXPECT_EQ(ticks, (std::uint64_t{11'644'473'600} + 1'000'000'000) * 10'000'000);
}

TEST(FileIoWindows, ADirectoryIsListedButNeverThroughALink) {
    TempDir dir = TempDir::create("support-file-io-");
    TempDir outside = TempDir::create("support-file-io-outside-");
    ASSERT_TRUE(test_tree::make_dir(dir.path() / "real"));
    ASSERT_EQ(test_tree::make_link(dir.path() / "link", outside.path()), "");
    // This handle stays open for both calls below, which look their names up relative to it and
    // not by a full path.
    const UniqueHandle parent = windows::open_path(dir.path(), FILE_LIST_DIRECTORY);
    ASSERT_TRUE(parent);
    int error = 0;
    EXPECT_TRUE(open_directory_in(parent.get(), "real", error)) << file_error_text(error);
    EXPECT_FALSE(open_directory_in(parent.get(), "link", error));
    // The successful open of "real" has set `error` to 0, so a nonzero value can only come from
    // the refused link.
    EXPECT_NE(error, 0);
    EXPECT_TRUE(test_tree::remove_link(dir.path() / "link"));
}

}  // namespace
}  // namespace support
