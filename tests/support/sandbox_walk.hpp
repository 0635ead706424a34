#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace support {

/// What one look at a file tells, a symbolic link not followed.
struct FileStatus {
    /// Kind and permissions, as in st_mode.
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    /// The id of the mount the file is on, when the kernel reports it (Linux 5.8 and later).
    std::optional<std::uint64_t> mount_id;
};

/// What is at `name` in the directory `dir` (a descriptor), a symbolic link not followed and an
/// automount not triggered; none, with errno set, on failure.
std::optional<FileStatus> status_at(int dir, const char* name);

/// What the descriptor `fd` refers to; none, with errno set, on failure.
std::optional<FileStatus> status_of(int fd);

/// Whether two files lie on one mount. A bind mount keeps the device number of what it shows, so
/// mount ids decide where the kernel reports them; otherwise only the devices can be compared.
bool same_mount(const FileStatus& a, const FileStatus& b);

/// Whether two looks saw the same file.
bool same_file(const FileStatus& a, const FileStatus& b);

/// What kind of file a mode describes, as messages name it: "a FIFO", "a directory", ...
std::string_view file_kind(std::uint32_t mode);

/// Where a walk from a sandbox home towards a path inside it ended.
struct SandboxEntry {
    /// Why the walk stopped short of the path's last component; empty when it got there.
    std::string refusal;
    /// Set when the walk stopped only because a directory on the way does not exist (the refusal
    /// names it): nothing is at the path, as when `status` is none.
    bool missing = false;
    /// The directory that holds the last component, reached without links or mount crossings.
    UniqueFd parent;
    /// The last component's name in `parent`.
    std::string name;
    /// What is there, a symbolic link not followed; none when nothing is. When set, it lies on
    /// the sandbox home's mount.
    std::optional<FileStatus> status;
};

/// Walks from `home` to `target` (a path inside it) one component at a time: each directory is
/// looked at without following links and opened with O_NOFOLLOW, and must lie on the mount of
/// `home`; so must the last component, when something is there. A link, a mount crossing, a
/// component that is not a directory, a missing directory and a target outside `home` end the
/// walk with a refusal that names the component. Never throws but for lack of memory.
SandboxEntry walk_from_home(const std::filesystem::path& home, const std::filesystem::path& target);

}  // namespace support
