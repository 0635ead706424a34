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

    /// Removes what is inside the directory that `pinned` (an O_PATH descriptor) refers to.
    /// Returns whether everything inside went.
    bool clear(UniqueFd pinned, const fs::path& path, int depth) {
        if (!make_usable(pinned.get(), path)) {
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
        for (int pass = 0; pass < k_max_passes; ++pass) {
            ::rewinddir(dir.get());
            bool removed_any = false;
            bool left_any = false;
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                if (remove_entry(::dirfd(dir.get()), name, path / name, depth)) {
                    removed_any = true;
                } else {
                    left_any = true;
                }
            }
            all_gone = !left_any;
            if (left_any || !removed_any) {
                break;  // what is left stays; an empty listing means we are done
            }
        }
        return all_gone;
    }

  private:
    /// Gives the owner read, write and search permission on a directory that lacks them, through
    /// its O_PATH descriptor, so that no symbolic link can be followed.
    bool make_usable(int pinned_fd, const fs::path& path) {
        struct stat st {};
        if (::fstat(pinned_fd, &st) != 0) {
            note(path, "cannot be examined", errno);
            return false;
        }
        if ((st.st_mode & S_IRWXU) == S_IRWXU) {
            return true;
        }
        const std::string proc_path = "/proc/self/fd/" + std::to_string(pinned_fd);
        if (::chmod(proc_path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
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

    /// Removes one entry of the directory `dir_fd`; returns whether it is gone.
    bool remove_entry(int dir_fd, const std::string& name, const fs::path& path, int depth) {
        EntryInfo info;
        if (const int code = entry_info(dir_fd, name.c_str(), 0, info); code != 0) {
            if (code == ENOENT) {
                return true;
            }
            note(path, "cannot be examined", code);
            return false;
        }
        if (!same_mount(info)) {
            m_problems.push_back("left in place: " + path.string() +
                                 " is another mount (not entered, not removed)");
            return false;
        }
        if (S_ISDIR(info.mode)) {
            if (depth + 1 > k_max_depth) {
                m_problems.push_back("left in place: " + path.string() + " lies deeper than " +
                                     std::to_string(k_max_depth) + " directory levels");
                return false;
            }
            UniqueFd child(
                ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            EntryInfo opened;
            if (!child || entry_info(child.get(), "", AT_EMPTY_PATH, opened) != 0 ||
                opened.inode != info.inode || opened.device != info.device) {
                // Replaced between the look and the open: look again in the next pass.
                note(path, "changed while being removed", child ? EAGAIN : errno);
                return false;
            }
            const bool emptied = clear(std::move(child), path, depth + 1);
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
                if (emptied) {
                    note(path, "cannot be removed", errno);
                }
                return false;  // when not emptied, what is inside was reported already
            }
            return true;
        }
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            note(path, "cannot be removed", errno);
            return false;
        }
        return true;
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
        TreeRemover remover(pinned, problems);
        const bool emptied = remover.clear(std::move(own), dir, 0);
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
