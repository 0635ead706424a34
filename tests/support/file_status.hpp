#pragma once

// One look at a file, as the walk through a sandbox and the removal of a tree both need it: kind,
// permissions, identity and the mount it is on, a symbolic link never followed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "native_file.hpp"

namespace support {

/// The kinds of file in a mode, st_mode's encoding (the same on every system the suite runs on;
/// Windows' C library lacks some of the names).
namespace file_type {
constexpr std::uint32_t mask = 0170000;
constexpr std::uint32_t fifo = 0010000;
constexpr std::uint32_t character_device = 0020000;
constexpr std::uint32_t directory = 0040000;
constexpr std::uint32_t block_device = 0060000;
constexpr std::uint32_t regular = 0100000;
constexpr std::uint32_t symbolic_link = 0120000;
constexpr std::uint32_t socket = 0140000;
}  // namespace file_type

/// Whether a mode describes a regular file (S_ISREG), a directory (S_ISDIR).
constexpr bool is_regular(std::uint32_t mode) {
    return (mode & file_type::mask) == file_type::regular;
}
constexpr bool is_directory(std::uint32_t mode) {
    return (mode & file_type::mask) == file_type::directory;
}

/// What one look at a file tells, a symbolic link not followed.
struct FileStatus {
    /// Kind and permissions, in st_mode's encoding. On Windows only the kind is set: a reparse
    /// point (a symbolic link, a junction or any other) counts as a symbolic link (0120000), a
    /// directory as 0040000 and any other file as a regular one (0100000).
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    /// The file's inode (on Windows, its file id) and device (the volume serial number).
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    /// The id of the mount the file is on, when the kernel reports it (Linux 5.8 and later).
    std::optional<std::uint64_t> mount_id;
};

/// What is at `name` in the directory `dir` (a descriptor, or AT_FDCWD with a path; on Windows a
/// directory handle, or null with a path), a symbolic link not followed and an automount not
/// triggered; none, with errno (on Windows GetLastError()) set, on failure.
std::optional<FileStatus> status_at(NativeFile dir, const char* name);

/// What `fd` refers to (an O_PATH descriptor of a link is the link itself, as is a handle opened
/// with FILE_FLAG_OPEN_REPARSE_POINT); none, with errno (on Windows GetLastError()) set, on
/// failure.
std::optional<FileStatus> status_of(NativeFile fd);

/// Whether two files lie on one mount. A bind mount keeps the device number of what it shows, so
/// mount ids decide where the kernel reports them; otherwise only the devices can be compared.
bool same_mount(const FileStatus& a, const FileStatus& b);

/// Whether two looks saw the same file.
bool same_file(const FileStatus& a, const FileStatus& b);

/// What kind of file a mode describes, as messages name it: "a FIFO", "a directory", ...
std::string_view file_kind(std::uint32_t mode);

}  // namespace support
