#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "native_file.hpp"

namespace support {

/// Where a directory tree is, pinned by an open handle so that the tree can be removed even after
/// someone renamed it or put a symbolic link in its place.
struct PinnedDir {
    /// The directory itself, held open: an O_PATH descriptor on Linux, a handle on Windows.
#ifdef _WIN32
    NativeFile fd = nullptr;
#else
    NativeFile fd = -1;
#endif
    /// The id of the mount the directory is on: removal never leaves it.
    std::uint64_t mount_id = 0;
    /// The device (on Windows, the volume serial number) and the inode (the file id) it is.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    /// Whether the directory is the root of a file system mounted for it alone (a sandbox's
    /// own tmpfs): it goes by an unmount, everything in it at once, not by a walk.
    bool own_file_system = false;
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

/// What a removal bounded in time did.
struct BoundedRemoval {
    /// What was left in place, one line each, as remove_pinned_tree() describes it.
    std::vector<std::string> left;
    /// How many entries went, directories included (the pinned one, when it went, too).
    std::uint64_t removed = 0;
    /// Whether the removal stopped at its budget; `left` then names the directory once, for
    /// everything still in it.
    bool stopped = false;
};

/// remove_pinned_tree(), stopped once `budget` has passed: a product that made a million files
/// keeps the one who removes them for as long as they take to remove, and a caller whose own
/// time is bounded leaves the rest in place instead. Never throws.
BoundedRemoval remove_pinned_tree_within(const PinnedDir& pinned, const std::filesystem::path& dir,
                                         std::chrono::milliseconds budget) noexcept;

/// A duration as the removal's messages give it: whole seconds as "5 s", anything else in
/// milliseconds ("250 ms").
std::string duration_text(std::chrono::milliseconds duration);

/// The moment `budget` from now on the steady clock, or the end of time for a budget that reaches
/// past it (an unbounded removal's).
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds budget) noexcept;

}  // namespace support
