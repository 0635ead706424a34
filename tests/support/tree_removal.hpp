#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

/// Where a directory tree is, pinned by a descriptor so that the tree can be removed even after
/// someone renamed it or put a symbolic link in its place.
struct PinnedDir {
    /// An O_PATH descriptor of the directory itself.
    int fd = -1;
    /// The id of the mount the directory is on: removal never leaves it.
    std::uint64_t mount_id = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

/// Opens `dir` (which must be a directory, not a symbolic link) without reading it. Throws
/// std::system_error naming the path.
PinnedDir pin_dir(const std::filesystem::path& dir);

/// Removes everything inside the pinned directory, then the directory itself when `dir` still
/// names it. Never follows a symbolic link and never descends into another mount (a bind mount
/// included: mounts are told apart by their ids, not by device numbers). A directory that its
/// owner cannot read or enter (mode 000, say) gets the owner's permissions back on the way down.
/// What cannot be removed is left in place and described, one line each (its path quoted and
/// escaped by quoted_single_line(), so a name with a newline or a terminal control stays on its
/// line and harmless), in the result; nothing
/// is printed. Does not close `pinned.fd`. Never throws.
std::vector<std::string> remove_pinned_tree(const PinnedDir& pinned,
                                            const std::filesystem::path& dir) noexcept;

}  // namespace support
