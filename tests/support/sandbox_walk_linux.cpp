// Walks through a sandbox that a hostile product may have filled with links and mounts. Linux-only:
// statx gives mount ids (a bind mount keeps the device number of what it shows), and O_PATH
// descriptors let a walk hold each directory it passes without reading or following anything.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "sandbox_walk.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_other_mount =
    " is on another mount than the sandbox home; the suite reads nothing across a mount";

std::string error_text(int error) {
    return std::generic_category().message(error);
}

/// The statx fields the walks compare.
constexpr unsigned k_status_fields =
    STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MNT_ID;

std::optional<FileStatus> from_statx(int dir, const char* name, int flags) {
    struct statx raw {};
    if (::statx(dir, name, flags, k_status_fields, &raw) != 0) {
        return std::nullopt;
    }
    FileStatus status;
    status.mode = raw.stx_mode;
    status.size = raw.stx_size;
    status.links = raw.stx_nlink;
    status.inode = raw.stx_ino;
    status.device = makedev(raw.stx_dev_major, raw.stx_dev_minor);
    if ((raw.stx_mask & STATX_MNT_ID) != 0) {
        status.mount_id = raw.stx_mnt_id;
    }
    return status;
}

}  // namespace

std::optional<FileStatus> status_at(int dir, const char* name) {
    return from_statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

std::optional<FileStatus> status_of(int fd) {
    return from_statx(fd, "", AT_EMPTY_PATH);
}

bool same_mount(const FileStatus& a, const FileStatus& b) {
    if (a.device != b.device) {
        return false;
    }
    if (a.mount_id && b.mount_id) {
        return *a.mount_id == *b.mount_id;
    }
    return true;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
    return a.inode == b.inode && a.device == b.device;
}

std::string_view file_kind(std::uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        default:
            return "a file of unknown kind";
    }
}

SandboxEntry walk_from_home(const fs::path& home, const fs::path& target) {
    SandboxEntry entry;
    const fs::path relative = target.lexically_relative(home);
    std::vector<std::string> components;
    for (const fs::path& component : relative) {
        components.push_back(component.string());
    }
    const bool inside =
        !components.empty() &&
        std::none_of(components.begin(), components.end(),
                     [](const std::string& c) { return c.empty() || c == "." || c == ".."; });
    if (!target.is_absolute() || !inside) {
        entry.refusal = "not inside the sandbox home " + home.string();
        return entry;
    }
    // The home itself is the suite's own directory; its last component is still not followed, in
    // case the product replaced it with a link.
    UniqueFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto home_status = dir ? status_of(dir.get()) : std::nullopt;
    if (!home_status) {
        entry.refusal = home.string() + ": " + error_text(errno);
        return entry;
    }
    fs::path reached = home;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string& name = components[i];
        reached /= name;
        const auto status = status_at(dir.get(), name.c_str());
        if (!status) {
            entry.missing = errno == ENOENT;
            entry.refusal = reached.string() + ": " + error_text(errno);
            return entry;
        }
        if (S_ISLNK(status->mode)) {
            entry.refusal =
                reached.string() + " is a symbolic link; the suite reads nothing through one";
            return entry;
        }
        if (!S_ISDIR(status->mode)) {
            entry.refusal = reached.string() + " is not a directory (" +
                            std::string(file_kind(status->mode)) + ")";
            return entry;
        }
        if (!same_mount(*status, *home_status)) {
            entry.refusal = reached.string() + k_other_mount;
            return entry;
        }
        UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto opened = next ? status_of(next.get()) : std::nullopt;
        if (!opened) {
            entry.refusal = reached.string() + ": " + error_text(errno);
            return entry;
        }
        // What was opened must be what was looked at: the product may still be changing things.
        if (!same_file(*opened, *status) || !same_mount(*opened, *home_status)) {
            entry.refusal = reached.string() + " changed while the suite walked through it";
            return entry;
        }
        dir = std::move(next);
    }
    entry.name = components.back();
    if (const auto status = status_at(dir.get(), entry.name.c_str())) {
        if (!same_mount(*status, *home_status)) {
            entry.refusal = target.string() + k_other_mount;
            return entry;
        }
        entry.status = status;
    } else if (errno != ENOENT) {
        entry.refusal = target.string() + ": " + error_text(errno);
        return entry;
    }
    entry.parent = std::move(dir);
    return entry;
}

}  // namespace support
