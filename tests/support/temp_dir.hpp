#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "tree_removal.hpp"
#include "unique_fd.hpp"

namespace support {

/// The directory temporary directories are made in: TMPDIR when it is set and not empty,
/// otherwise /tmp. A relative TMPDIR counts from the current directory.
std::filesystem::path temp_root();

/// Makes TMPDIR safe to hand to children that run elsewhere: an empty value is removed (it counts
/// as unset), a relative one is made absolute. Call it before any other thread exists (it changes
/// the environment). Throws std::system_error when the current directory cannot be found.
void normalise_tmpdir();

/// A uniquely named directory under temp_root(), removed with everything in it when the owner is
/// destroyed. Removal never follows a symbolic link, never enters another mount and restores the
/// owner's permissions on directories that lack them; whatever cannot be removed is named on
/// standard error, one line each. Move-only.
class TempDir {
  public:
    /// Creates the directory, its name starting with `prefix`, with mode 0700 whatever the umask.
    /// Throws std::system_error naming TMPDIR and its value when that cannot be done.
    static TempDir create(std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }

    /// Leaves the directory for good: neither this owner nor an interrupt's clean-up removes it
    /// any more. Gives its path; the owner then holds nothing, as a moved-from one.
    std::filesystem::path keep() noexcept;

  private:
    TempDir(std::filesystem::path path, UniqueFd pinned, const PinnedDir& where)
        : m_path(std::move(path)), m_pinned(std::move(pinned)), m_where(where) {}
    void remove() noexcept;

    std::filesystem::path m_path;
    UniqueFd m_pinned;
    PinnedDir m_where;
};

/// Hold it while changing what is inside a TempDir (the files a case sets up there): an
/// interrupt's clean-up takes the same lock before it removes the live TempDirs, so it never
/// removes a tree while another thread is still adding to it. Cheap while nobody else holds it.
[[nodiscard]] std::unique_lock<std::mutex> hold_temp_dirs();

/// Removes a pinned tree (remove_pinned_tree) and names on standard error whatever was left.
void remove_and_report(const PinnedDir& pinned, const std::filesystem::path& dir) noexcept;

}  // namespace support
