#pragma once

// A file system of its own for each sandbox: a tmpfs with a bound on its size and on its number
// of entries, mounted on the sandbox's directory in a mount namespace of the suite's own, so that
// a product that fills its sandbox fills only that, and its removal is an unmount.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace support {

/// The most a sandbox's own file system holds: twice the 128 MiB the suite copies of a spool, the
/// largest file it reads, so that every bound of the suite's reads is reached before this one.
/// A tmpfs lives in memory: far above a correct product's sandbox (a spool of some hundred KiB),
/// far below what a few cases at once could take from the machine.
inline constexpr std::uint64_t k_sandbox_fs_bytes = std::uint64_t{256} << 20;
/// The most entries it holds: a correct product's sandbox holds a few dozen.
inline constexpr std::uint64_t k_sandbox_fs_entries = 65536;

/// Why sandboxes have, or lack, a file system of their own.
enum class SandboxFsState {
    /// The process never asked (a unit-test program): sandboxes are directories on disk.
    not_asked,
    in_force,
    /// FILE_DROP_SUITE_KEEP_FAILED=1: a kept sandbox must outlive the suite's mount namespace.
    kept_on_disk,
    /// FILE_DROP_SUITE_CONTAINMENT_OFF names "sandbox_fs".
    switched_off,
    /// The kernel refused the mount namespace or the first mount.
    refused,
};

/// Whether sandboxes should stay on disk whatever the kernel offers.
enum class KeepOnDisk { no, yes };

/// Enters a mount namespace of the process's own, where later sandboxes get their file systems:
/// as root a plain one, with every mount made a slave first, so that nothing mounted here reaches
/// the host; otherwise with a user namespace that maps the user and group to themselves
/// (setgroups denied), keeping of its capabilities there only the one that mounts. Call it at the
/// very start of main, before any other thread exists (the kernel refuses both to a process with
/// threads). Never throws: what the kernel refuses is said by sandbox_fs_summary(), and sandboxes
/// then stay on disk. Calling it again does nothing.
void enter_sandbox_mount_namespace(KeepOnDisk keep) noexcept;

[[nodiscard]] SandboxFsState sandbox_fs_state() noexcept;

/// The summary's words: "each sandbox is a tmpfs of its own (at most 256 MiB and 65536 entries)",
/// or where sandboxes lie instead and why.
[[nodiscard]] std::string sandbox_fs_summary();

/// Mounts a sandbox's own tmpfs on the empty directory `dir` (mode 0700, owned by the process's
/// user and group, bounded by k_sandbox_fs_bytes and k_sandbox_fs_entries). Throws
/// std::system_error naming the directory, also where sandbox_fs_state() is not `in_force`: the
/// mount would then be the host's.
void mount_sandbox_fs(const std::filesystem::path& dir);

/// Detaches the file system mounted on `dir`, and every mount beneath it; what is in it goes once
/// nothing holds it any more. Gives 0 or the errno of the unmount. Never throws.
[[nodiscard]] int unmount_sandbox_fs(const std::filesystem::path& dir) noexcept;

/// How much of a sandbox's own file system is in use, by the descriptor of its root.
struct SandboxFsUse {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    bool bytes_full = false;
    bool entries_full = false;
};

/// What the file system of the directory `fd` holds; none when it cannot be examined.
[[nodiscard]] std::optional<SandboxFsUse> sandbox_fs_use(int fd) noexcept;

}  // namespace support
