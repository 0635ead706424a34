// Removal of a sandbox tree that a hostile product may have filled with symbolic links, mounts,
// unreadable directories and deep nesting. Linux-only: statx gives mount ids (a bind mount of a
// directory from the same file system keeps its device number, so st_dev cannot tell it apart),
// and O_PATH descriptors let a directory be pinned and given its permissions back without ever
// following a symbolic link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "tree_removal.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

/// Directory levels removal descends at most. Each level holds one descriptor, so the bound
/// keeps a hostile tree from exhausting them; deeper levels are left and reported.
constexpr int k_max_depth = 400;

/// Passes over one directory at most: removing entries while reading a directory may, on some
/// file systems, make the listing skip entries, which a second pass then finds.
constexpr int k_max_passes = 3;

/// What statx tells about one entry, without following a symbolic link.
struct EntryInfo {
    mode_t mode = 0;
    std::uint64_t mount_id = 0;
    bool has_mount_id = false;
    dev_t device = 0;
    ino_t inode = 0;
};

int entry_info(int dir_fd, const char* name, int flags, EntryInfo& info) {
    struct statx stx {};
    if (::statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &stx) != 0) {
        return errno;
    }
    info.mode = stx.stx_mode;
    info.has_mount_id = (stx.stx_mask & STATX_MNT_ID) != 0;
    info.mount_id = stx.stx_mnt_id;
    info.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    info.inode = stx.stx_ino;
    return 0;
}

std::string error_text(int code) {
    return std::generic_category().message(code);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

class TreeRemover {
  public:
    TreeRemover(const PinnedDir& root, std::vector<std::string>& problems)
        : m_root(root), m_problems(problems) {}

    /// Removes what is inside the directory that `pinned` (an O_PATH descriptor) refers to, whose
    /// mode is `mode`. Returns whether everything inside went.
    bool clear(UniqueFd pinned, mode_t mode, const fs::path& path, int depth) {
        if (!make_usable(pinned.get(), mode, path)) {
            return false;
        }
        const int fd = ::openat(pinned.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            note(path, "cannot be read", errno);
            return false;
        }
        pinned.reset();  // one descriptor per level is enough from here on
        const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        if (!dir) {
            const int code = errno;
            ::close(fd);
            note(path, "cannot be read", code);
            return false;
        }
        bool all_gone = true;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." &&
                !remove_entry(::dirfd(dir.get()), entry->d_type, name, path / name, depth)) {
                all_gone = false;
            }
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

    bool same_mount(const EntryInfo& info) const {
        if (info.has_mount_id && m_root.mount_id != 0) {
            return info.mount_id == m_root.mount_id;
        }
        return info.device == m_root.device;  // an older kernel: another file system at least
    }

    void note_mount(const fs::path& path) {
        m_problems.push_back("left in place: " + path.string() +
                             " is another mount (not entered, not removed)");
    }

    /// Removes one entry of the directory `dir_fd`, of the type readdir gave; returns whether
    /// it is gone.
    bool remove_entry(int dir_fd, unsigned char type, const std::string& name, const fs::path& path,
                      int depth) {
        if (type != DT_DIR && type != DT_UNKNOWN) {
            return remove_non_directory(dir_fd, name, path);
        }
        // Opened before it is looked at, so that what is examined is what gets emptied: O_PATH
        // with O_NOFOLLOW opens a symbolic link itself, and a mount point yields the mount.
        UniqueFd child(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        EntryInfo info;
        if (!child) {
            if (errno == ENOENT) {
                return true;
            }
            note(path, "cannot be opened", errno);
            return false;
        }
        if (const int code = entry_info(child.get(), "", AT_EMPTY_PATH, info); code != 0) {
            note(path, "cannot be examined", code);
            return false;
        }
        if (!same_mount(info)) {
            note_mount(path);
            return false;
        }
        if (!S_ISDIR(info.mode)) {
            child.reset();
            return remove_non_directory(dir_fd, name, path);
        }
        if (depth + 1 > k_max_depth) {
            m_problems.push_back("left in place: " + path.string() + " lies deeper than " +
                                 std::to_string(k_max_depth) + " directory levels");
            return false;
        }
        for (int pass = 1;; ++pass) {
            // The first pass gave the owner's permissions back, if they were missing.
            const mode_t mode = pass == 1 ? info.mode : info.mode | S_IRWXU;
            if (!clear(std::move(child), mode, path, depth + 1)) {
                return false;  // what is left inside was reported already
            }
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) {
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
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
            return true;
        }
        const int code = errno;
        EntryInfo info;
        if (code == EBUSY && entry_info(dir_fd, name.c_str(), 0, info) == 0 && !same_mount(info)) {
            note_mount(path);  // a file mounted over this one
        } else {
            note(path, "cannot be removed", code);
        }
        return false;
    }

    void note(const fs::path& path, const char* what, int code) {
        m_problems.push_back("left in place: " + path.string() + " " + what + ": " +
                             error_text(code));
    }

    const PinnedDir& m_root;
    std::vector<std::string>& m_problems;
};

}  // namespace

PinnedDir pin_dir(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open directory '" + dir.string() + "'");
    }
    EntryInfo info;
    if (const int code = entry_info(fd.get(), "", AT_EMPTY_PATH, info); code != 0) {
        throw std::system_error(code, std::generic_category(),
                                "cannot examine directory '" + dir.string() + "'");
    }
    return PinnedDir{fd.release(), info.has_mount_id ? info.mount_id : 0, info.device, info.inode};
}

std::vector<std::string> remove_pinned_tree(const PinnedDir& pinned, const fs::path& dir) noexcept {
    std::vector<std::string> problems;
    try {
        UniqueFd own(::fcntl(pinned.fd, F_DUPFD_CLOEXEC, 0));
        if (!own) {
            problems.push_back("left in place: " + dir.string() +
                               " cannot be opened: " + error_text(errno));
            return problems;
        }
        EntryInfo root;
        if (const int code = entry_info(own.get(), "", AT_EMPTY_PATH, root); code != 0) {
            problems.push_back("left in place: " + dir.string() +
                               " cannot be examined: " + error_text(code));
            return problems;
        }
        TreeRemover remover(pinned, problems);
        const bool emptied = remover.clear(std::move(own), root.mode, dir, 0);
        // Only the directory we made goes: if `dir` names something else now (the product moved
        // ours away and put another file or a link there), that is left alone and reported.
        EntryInfo now;
        const bool looked = entry_info(AT_FDCWD, dir.c_str(), 0, now) == 0;
        if (looked && now.has_mount_id && pinned.mount_id != 0 && now.mount_id != pinned.mount_id) {
            problems.push_back("left in place: " + dir.string() +
                               " has another mount on top of it (not entered, not removed)");
        } else if (!looked || now.inode != pinned.inode || now.device != pinned.device) {
            problems.push_back("left in place: " + dir.string() +
                               " no longer names the directory made for it (moved or replaced)");
        } else if (::rmdir(dir.c_str()) != 0 && (emptied || errno != ENOTEMPTY)) {
            problems.push_back("left in place: " + dir.string() +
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
    return problems;
}

}  // namespace support
