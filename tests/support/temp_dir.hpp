#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_file.hpp"
#include "sandbox_fs.hpp"
#include "tree_removal.hpp"

namespace support {

/// How long the removal of one temporary directory may take, and from when on it is named as
/// slow. A sandbox a correct product leaves holds a few dozen entries and goes in milliseconds;
/// one a product filled with a million empty files takes seconds, which would otherwise pass in
/// silence, or without end for ten million. Past the budget the rest is left in place and named.
struct RemovalBounds {
    std::chrono::milliseconds budget{5000};
    std::chrono::milliseconds slow{1000};
};

/// What removing a temporary directory did.
struct RemovalReport {
    /// What was left in place, one line each ("left in place: \"<path>\" ..."); none when all
    /// went.
    std::vector<std::string> left;
    std::uint64_t removed = 0;
    std::chrono::steady_clock::duration took{};
    /// "removing \"<path>\" took 1.2 s (812345 entries)" when it took at least the bounds' `slow`
    /// (or stopped at its budget); empty otherwise.
    std::string slow_note;
};

/// The directory temporary directories are made in: TMPDIR when it is set and not empty,
/// otherwise /tmp. A relative TMPDIR counts from the current directory. On Windows: the
/// directory GetTempPathW names (TMP, TEMP, ...), made absolute, without its final backslash.
std::filesystem::path temp_root();

/// Makes TMPDIR safe to hand to children that run elsewhere: an empty value is removed (it counts
/// as unset), a relative one is made absolute. Call it before any other thread exists (it changes
/// the environment). Throws std::system_error when the current directory cannot be found. Does
/// nothing on Windows, where temp_root() makes its answer absolute itself.
void normalise_tmpdir();

/// Whether a TempDir gets a file system of its own mounted on it (sandbox_fs.hpp): only where
/// sandbox_fs_state() is `in_force`, and only for a sandbox.
enum class OwnFileSystem { no, yes };

/// A uniquely named directory under temp_root(), removed with everything in it when the owner is
/// destroyed. Removal never follows a symbolic link, never enters another mount and restores the
/// owner's permissions on directories that lack them; whatever cannot be removed is named on
/// standard error, one line each; the removal keeps to the default RemovalBounds. Move-only.
class TempDir {
  public:
    /// Creates the directory, its name starting with `prefix`, with mode 0700 whatever the umask
    /// (on Windows: a random name, and a protected access list granting the current user alone
    /// full access). Throws std::system_error naming TMPDIR and its value (on Windows, the
    /// directory) when that cannot be done. With `own`, a file system of its own is mounted on it
    /// first (mount_sandbox_fs(); never on Windows): what is made in it then counts against that
    /// file system's bounds, not TMPDIR's, and its removal is an unmount, after which the empty
    /// directory on disk goes. Such a file system lives in the process's mount namespace, so
    /// keep() cannot make it outlive the process.
    static TempDir create(std::string_view prefix, OwnFileSystem own = OwnFileSystem::no);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }

    /// What its own file system holds; none without one (or when it cannot be examined).
    [[nodiscard]] std::optional<SandboxFsUse> own_file_system_use() const noexcept;

    /// Removes the directory now, within `bounds`, names on standard error what was left and a
    /// removal that was slow (as remove_and_report() does), and says what it did; the owner then
    /// holds nothing, as a moved-from one. Nothing is removed, and nothing said, when it holds
    /// nothing.
    RemovalReport remove_within(RemovalBounds bounds) noexcept;

    /// Leaves the directory for good: neither this owner nor an interrupt's clean-up removes it
    /// any more. Gives its path; the owner then holds nothing, as a moved-from one.
    std::filesystem::path keep() noexcept;

  private:
    TempDir(std::filesystem::path path, UniqueFile pinned, const PinnedDir& where)
        : m_path(std::move(path)), m_pinned(std::move(pinned)), m_where(where) {}
    void remove() noexcept { static_cast<void>(remove_within(RemovalBounds{})); }

    std::filesystem::path m_path;
    UniqueFile m_pinned;
    PinnedDir m_where;
};

/// Hold it while changing what is inside a TempDir (the files a case sets up there): an
/// interrupt's clean-up takes the same lock before it removes the live TempDirs, so it never
/// removes a tree while another thread is still adding to it. Cheap while nobody else holds it.
[[nodiscard]] std::unique_lock<std::mutex> hold_temp_dirs();

/// Removes a pinned tree within `bounds` (remove_pinned_tree_within; for a tree on a file
/// system of its own, an unmount and the removal of the empty directory beneath) and names on
/// standard error whatever was left, one line each, and a removal that was slow, with its time and
/// its count of entries: "temporary directory clean-up: <line>".
RemovalReport remove_and_report(const PinnedDir& pinned, const std::filesystem::path& dir,
                                RemovalBounds bounds = {}) noexcept;

/// Removes a tree that is a file system of its own (PinnedDir::own_file_system): an unmount, which
/// takes everything in it at once, then the empty directory it covered. What cannot go is named
/// in the result's `left`, as remove_pinned_tree_within() names it.
BoundedRemoval remove_own_file_system(const PinnedDir& pinned,
                                      const std::filesystem::path& dir) noexcept;

}  // namespace support
