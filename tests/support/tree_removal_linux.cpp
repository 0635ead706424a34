// Removal of a sandbox tree that a hostile product may have filled with symbolic links, mounts,
// unreadable directories and deep nesting. Linux-only: file_status.hpp gives mount ids (a bind
// mount of a directory from the same file system keeps its device number, so st_dev cannot tell
// it apart), and O_PATH descriptors let a directory be pinned and given its permissions back
// without ever following a symbolic link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "directory_stream.hpp"
#include "file_status.hpp"
#include "text.hpp"
#include "tree_removal.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Directory levels removal descends at most. Each level holds one descriptor, so the bound
/// keeps a hostile tree from exhausting them; deeper levels are left and reported.
constexpr int k_max_depth = 400;

/// Passes over one directory at most: removing entries while reading a directory may, on some
/// file systems, make the listing skip entries, which a second pass then finds.
constexpr int k_max_passes = 3;

/// The identity and mount of a pinned directory, as the removal compares them.
FileStatus status_of_pinned(const PinnedDir& pinned) {
    FileStatus status;
    status.mode = S_IFDIR;
    status.inode = pinned.inode;
    status.device = pinned.device;
    if (pinned.mount_id != 0) {
        status.mount_id = pinned.mount_id;
    }
    return status;
}

class TreeRemover {
  public:
    TreeRemover(const PinnedDir& root, std::vector<std::string>& problems,
                Clock::time_point deadline)
        : m_root(status_of_pinned(root)), m_problems(problems), m_deadline(deadline) {}

    /// How many entries went so far.
    std::uint64_t removed() const { return m_removed; }
    /// Whether the removal passed its deadline and stopped.
    bool stopped() const { return m_stopped; }

    /// Removes what is inside the directory that `pinned` (an O_PATH descriptor) refers to, whose
    /// mode is `mode`. Returns whether everything inside went.
    bool clear(UniqueFd pinned, mode_t mode, const fs::path& path, int depth) {
        if (!make_usable(pinned.get(), mode, path)) {
            return false;
        }
        UniqueFd opened(::openat(pinned.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) {
            note(path, "cannot be read", errno);
            return false;
        }
        pinned.reset();  // one descriptor per level is enough from here on
        DirectoryStream dir(std::move(opened));
        bool all_gone = true;
        while (const DirectoryEntry* entry = dir.next()) {
            // Looked at before each entry, so that no tree, however wide or deep, keeps the
            // removal past its deadline by more than one entry's removal.
            if (out_of_time()) {
                return false;  // the caller names what is left, once
            }
            const std::string& name = entry->name;
            if (name != "." && name != ".." &&
                !remove_entry(dir.fd(), entry->kind, name, path / name, depth)) {
                all_gone = false;
            }
        }
        if (dir.error() != 0) {
            note(path, "cannot be read", dir.error());
            return false;
        }
        return all_gone;
    }

  private:
    /// Gives the owner read, write and search permission on a directory that lacks them, through
    /// its O_PATH descriptor, so that no symbolic link can be followed.
    bool make_usable(int pinned_fd, mode_t mode, const fs::path& path) {
        if ((mode & S_IRWXU) == S_IRWXU) {
            return true;
        }
        const std::string proc_path = "/proc/self/fd/" + std::to_string(pinned_fd);
        if (::chmod(proc_path.c_str(), (mode & 07777) | S_IRWXU) != 0) {
            note(path, "cannot be given its owner's permissions back", errno);
            return false;
        }
        return true;
    }

    /// An older kernel reports no mount ids: then another file system at least is told apart.
    bool on_root_mount(const FileStatus& status) const { return same_mount(status, m_root); }

    void note_mount(const fs::path& path) {
        m_problems.push_back("left in place: " + quoted_single_line(path.string()) +
                             " is another mount (not entered, not removed)");
    }

    /// Removes one entry of the directory `dir_fd`, of the kind the listing gave; returns whether
    /// it is gone.
    bool remove_entry(int dir_fd, DirectoryEntry::Kind kind, const std::string& name,
                      const fs::path& path, int depth) {
        if (kind != DirectoryEntry::Kind::directory && kind != DirectoryEntry::Kind::unknown) {
            return remove_non_directory(dir_fd, name, path);
        }
        // Opened before it is looked at, so that what is examined is what gets emptied: O_PATH
        // with O_NOFOLLOW opens a symbolic link itself, and a mount point yields the mount.
        UniqueFd child(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            if (errno == ENOENT) {
                return true;
            }
            note(path, "cannot be opened", errno);
            return false;
        }
        const auto looked = status_of(child.get());
        if (!looked) {
            note(path, "cannot be examined", errno);
            return false;
        }
        const FileStatus& info = *looked;
        if (!on_root_mount(info)) {
            note_mount(path);
            return false;
        }
        if (!S_ISDIR(info.mode)) {
            child.reset();
            return remove_non_directory(dir_fd, name, path);
        }
        if (depth + 1 > k_max_depth) {
            m_problems.push_back("left in place: " + quoted_single_line(path.string()) +
                                 " lies deeper than " + std::to_string(k_max_depth) +
                                 " directory levels");
            return false;
        }
        for (int pass = 1;; ++pass) {
            // The first pass gave the owner's permissions back, if they were missing.
            const mode_t mode = pass == 1 ? info.mode : info.mode | S_IRWXU;
            if (!clear(std::move(child), mode, path, depth + 1)) {
                return false;  // what is left inside was reported already
            }
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) {
                ++m_removed;
                return true;
            }
            // Emptied, yet not empty: removing entries while reading a directory can make some
            // file systems skip entries, which another pass then finds.
            if (errno != ENOTEMPTY || pass == k_max_passes) {
                note(path, "cannot be removed", errno);
                return false;
            }
            child.reset(
                ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                note(path, "cannot be opened", errno);
                return false;
            }
        }
    }

    bool remove_non_directory(int dir_fd, const std::string& name, const fs::path& path) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
            ++m_removed;
            return true;
        }
        if (errno == ENOENT) {
            return true;
        }
        const int code = errno;
        if (const auto info = code == EBUSY ? status_at(dir_fd, name.c_str()) : std::nullopt;
            info && !on_root_mount(*info)) {
            note_mount(path);  // a file mounted over this one
        } else {
            note(path, "cannot be removed", code);
        }
        return false;
    }

    void note(const fs::path& path, const char* what, int code) {
        m_problems.push_back("left in place: " + quoted_single_line(path.string()) + " " + what +
                             ": " + error_text(code));
    }

    bool out_of_time() {
        if (!m_stopped && Clock::now() >= m_deadline) {
            m_stopped = true;
        }
        return m_stopped;
    }

    const FileStatus m_root;
    std::vector<std::string>& m_problems;
    const Clock::time_point m_deadline;
    std::uint64_t m_removed = 0;
    bool m_stopped = false;
};

}  // namespace

PinnedDir pin_dir(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open directory '" + dir.string() + "'");
    }
    const auto info = status_of(fd.get());
    if (!info) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot examine directory '" + dir.string() + "'");
    }
    return PinnedDir{fd.release(), info->mount_id.value_or(0), info->device, info->inode};
}

BoundedRemoval remove_pinned_tree_within(const PinnedDir& pinned, const fs::path& dir,
                                         std::chrono::milliseconds budget) noexcept {
    BoundedRemoval result;
    std::vector<std::string>& problems = result.left;
    try {
        UniqueFd own(::fcntl(pinned.fd, F_DUPFD_CLOEXEC, 0));
        if (!own) {
            problems.push_back("left in place: " + quoted_single_line(dir.string()) +
                               " cannot be opened: " + error_text(errno));
            return result;
        }
        const auto root = status_of(own.get());
        if (!root) {
            problems.push_back("left in place: " + quoted_single_line(dir.string()) +
                               " cannot be examined: " + error_text(errno));
            return result;
        }
        TreeRemover remover(pinned, problems, deadline_after(budget));
        const bool emptied = remover.clear(std::move(own), root->mode, dir, 0);
        result.removed = remover.removed();
        result.stopped = remover.stopped();
        if (result.stopped) {
            problems.push_back("left in place: " + quoted_single_line(dir.string()) +
                               " and what is still in it: its removal stopped at its " +
                               duration_text(budget) + " limit, after " +
                               std::to_string(result.removed) + " entries");
        }
        // Only the directory we made goes: if `dir` names something else now (the product moved
        // ours away and put another file or a link there), that is left alone and reported.
        const auto now = status_at(AT_FDCWD, dir.c_str());
        if (now && now->mount_id && pinned.mount_id != 0 && *now->mount_id != pinned.mount_id) {
            problems.push_back("left in place: " + quoted_single_line(dir.string()) +
                               " has another mount on top of it (not entered, not removed)");
        } else if (!now || !same_file(*now, status_of_pinned(pinned))) {
            problems.push_back("left in place: " + quoted_single_line(dir.string()) +
                               " no longer names the directory made for it (moved or replaced)");
        } else if (::rmdir(dir.c_str()) == 0) {
            ++result.removed;
        } else if (emptied || errno != ENOTEMPTY) {
            problems.push_back("left in place: " + quoted_single_line(dir.string()) +
                               " cannot be removed: " + error_text(errno));
        }
    } catch (const std::exception&) {
        // Only allocation can throw here; what was not removed is simply left, and the list says
        // so if there is memory left to say it.
        try {
            problems.emplace_back("left in place: part of a temporary directory (out of memory)");
        } catch (const std::exception&) {
            // Nothing more can be done without memory; the caller sees the list as it was.
        }
    }
    return result;
}

}  // namespace support
