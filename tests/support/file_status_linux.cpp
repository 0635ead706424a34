// Linux-only: statx gives mount ids (a bind mount of a directory from the same file system keeps
// its device number, so st_dev cannot tell it apart).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "file_status.hpp"

namespace support {
namespace {

/// The statx fields the walk and the removal compare: STATX_MODE for the permissions that the
/// removal gives back, the rest for kind, identity, size and mount.
constexpr unsigned k_status_fields =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MNT_ID;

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
    return from_statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

}  // namespace support
