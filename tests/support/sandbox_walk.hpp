#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "file_status.hpp"
#include "unique_fd.hpp"

namespace support {

/// Where a walk from a sandbox home towards a path inside it ended.
struct SandboxEntry {
    /// Why the walk stopped short of the path's last component; empty when it got there.
    std::string refusal;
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
