// What needs no system call: comparing two looks at files, and naming their kinds.

#include "file_status.hpp"

namespace support {

// These comparisons work on looks already taken and touch no file, so they are only as fresh as
// the looks.
bool same_mount(const FileStatus& a, const FileStatus& b) {
    if (a.device != b.device) {
        return false;
    }
    // Ids decide only when both looks have one: on device 7, ids 5 and 6 differ, but 5 and none
    // count as one mount.
    if (a.mount_id && b.mount_id) {
        return *a.mount_id == *b.mount_id;
    }
    return true;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
    // Inode numbers are unique only within a device.
    return a.inode == b.inode && a.device == b.device;
}

std::string_view file_kind(std::uint32_t mode) {
    // The kinds are whole values, not flags: 0120000 contains the bit of 0100000.
    switch (mode & file_type::mask) {
        case file_type::regular:
            return "a regular file";
        case file_type::directory:
            return "a directory";
        case file_type::symbolic_link:
            return "a symbolic link";
        case file_type::fifo:
            return "a FIFO";
        case file_type::socket:
            return "a socket";
        case file_type::character_device:
            return "a character device";
        case file_type::block_device:
            return "a block device";
        default:
            return "a file of unknown kind";
    }
}

}  // namespace support
