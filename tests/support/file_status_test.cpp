// One look at a file, checked against what lstat says of it, and how two looks are compared.

#include "file_status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_dir.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

void expect_as_lstat_says(const std::optional<FileStatus>& status, const fs::path& path) {
    ASSERT_TRUE(status.has_value()) << path;
    struct stat seen {};
    ASSERT_EQ(::lstat(path.c_str(), &seen), 0) << path;
    EXPECT_EQ(status->mode, seen.st_mode) << path;
    EXPECT_EQ(status->size, static_cast<std::uint64_t>(seen.st_size)) << path;
    EXPECT_EQ(status->links, seen.st_nlink) << path;
    EXPECT_EQ(status->inode, seen.st_ino) << path;
    EXPECT_EQ(status->device, seen.st_dev) << path;
}

TEST(FileStatus, SaysWhatLstatSaysOfEachKindAndNeverFollowsALink) {
    const TempDir dir = TempDir::create("support-file-status-");
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "12345";
    fs::create_hard_link(file, dir.path() / "twin");
    fs::create_symlink("file", dir.path() / "link");
    fs::create_directory(dir.path() / "sub");
    for (const char* name : {"file", "link", "sub"}) {
        const fs::path path = dir.path() / name;
        SCOPED_TRACE(name);
        expect_as_lstat_says(status_at(AT_FDCWD, path.c_str()), path);
        // An O_PATH descriptor of a link is the link itself.
        const UniqueFd opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(opened.valid());
        expect_as_lstat_says(status_of(opened.get()), path);
    }
    const std::optional<FileStatus> of_file = status_at(AT_FDCWD, file.c_str());
    ASSERT_TRUE(of_file.has_value());
    EXPECT_EQ(of_file->links, 2U);
    EXPECT_EQ(of_file->size, 5U);

    errno = 0;
    EXPECT_FALSE(status_at(AT_FDCWD, (dir.path() / "missing").c_str()).has_value());
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileStatus, SameFileTellsTheNamesOfOneFileFromOtherFiles) {
    const TempDir dir = TempDir::create("support-file-status-");
    std::ofstream(dir.path() / "file") << "x";
    std::ofstream(dir.path() / "other") << "y";
    fs::create_hard_link(dir.path() / "file", dir.path() / "twin");
    const FileStatus file = status_at(AT_FDCWD, (dir.path() / "file").c_str()).value();
    const FileStatus twin = status_at(AT_FDCWD, (dir.path() / "twin").c_str()).value();
    const FileStatus other = status_at(AT_FDCWD, (dir.path() / "other").c_str()).value();
    EXPECT_TRUE(same_file(file, twin));
    EXPECT_FALSE(same_file(file, other));
    // The same inode number on another file system is another file.
    FileStatus elsewhere = file;
    elsewhere.device += 1;
    EXPECT_FALSE(same_file(file, elsewhere));
}

/// A look at a file on `device`, on the mount `mount_id` where the kernel reported one. A look
/// without an id, as an older kernel gives it, had 6 set and reset rather than never set, so that
/// a comparison that reads it all the same sees 6, not a stray 5.
FileStatus look(std::uint64_t device, std::optional<std::uint64_t> mount_id) {
    FileStatus status;
    status.device = device;
    status.mount_id = mount_id.value_or(6);
    if (!mount_id) {
        status.mount_id.reset();
    }
    return status;
}

struct MountRow {
    const char* name;
    std::uint64_t a_device;
    std::optional<std::uint64_t> a_id;
    std::uint64_t b_device;
    std::optional<std::uint64_t> b_id;
    bool same;
};

TEST(FileStatus, SameMountComparesMountIdsWhereBothLooksHaveOneElseDevices) {
    constexpr auto none = std::nullopt;
    const MountRow rows[] = {
        {"one_mount", 7, 5, 7, 5, true},
        {"bind_mount_of_the_same_file_system", 7, 5, 7, 6, false},
        {"another_device", 7, 5, 8, 5, false},
        {"no_ids_one_device", 7, none, 7, none, true},
        {"no_ids_another_device", 7, none, 8, none, false},
        {"one_id_one_device", 7, 5, 7, none, true},
        {"one_id_another_device", 7, 5, 8, none, false},
    };
    for (const MountRow& row : rows) {
        const FileStatus a = look(row.a_device, row.a_id);
        const FileStatus b = look(row.b_device, row.b_id);
        EXPECT_EQ(same_mount(a, b), row.same) << row.name;
        EXPECT_EQ(same_mount(b, a), row.same) << row.name << ", swapped";
    }
}

}  // namespace
}  // namespace support
