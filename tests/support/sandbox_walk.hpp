#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "file_status.hpp"
#include "native_file.hpp"

namespace support {

/// Where a walk from a sandbox home towards a path inside it ended.
struct SandboxEntry {
    /// Why the walk stopped short of the path's last component; empty when it got there.
    std::string refusal;
    /// Set when the walk stopped only because a directory on the way does not exist (the refusal
    /// names it): nothing is at the path, as when `status` is none.
    bool missing = false;
    /// The directory that holds the file reached (the last component, symbolic links resolved),
    /// reached without leaving the home or crossing a mount.
    UniqueFile parent;
    /// The name of the file reached in `parent`: never a symbolic link, so a caller opens it with
    /// O_NOFOLLOW.
    std::string name;
    /// Where the file reached is: the path walked, symbolic links resolved, so `parent` / `name`.
    std::filesystem::path path;
    /// What is there; none when nothing is. When set, it lies on the sandbox home's mount and is
    /// not a symbolic link.
    std::optional<FileStatus> status;
};

/// A file opened where a walk reached it, and what the open descriptor refers to.
struct OpenedFile {
    UniqueFile fd;
    /// What `fd` refers to; none when the open or the look failed.
    std::optional<FileStatus> status;
    /// The errno (on Windows, the GetLastError() value) of the open or of the look that failed; 0
    /// when both succeeded.
    int error = 0;

    /// Whether what was opened is the regular file `seen` that a look found before: a product
    /// may still have swapped something in meanwhile.
    [[nodiscard]] bool is_regular_file_seen(const FileStatus& seen) const;
};

/// Opens `name` in the directory `parent` read-only, as what a walk reached is opened: never
/// following a link, never blocking on a FIFO, never becoming the suite's terminal; then looks
/// at what was opened. Never throws.
OpenedFile open_reached(NativeFile parent, const std::string& name) noexcept;

/// Walks from `home` to `target` (a path inside it) one component at a time: each directory is
/// looked at without following links, opened with O_NOFOLLOW and checked to be what was looked
/// at, and must lie on the mount of `home`; so must the file reached, when something is there.
/// A symbolic link on the way, the last component included, is followed when its target stays
/// inside `home` (relative, or absolute and naming `home` as given), up to 40 links in all; a
/// target that leads out of `home` (an absolute one elsewhere, or ".." above it), a loop or a
/// longer chain, a mount crossing, a component that is not a directory, a missing directory and
/// a target outside `home` end the walk with a refusal that names the component, or the link
/// and what it says. Refusals are terminal_safe(). Never throws but for lack of memory.
SandboxEntry walk_from_home(const std::filesystem::path& home, const std::filesystem::path& target);

}  // namespace support
