// What the walk through a sandbox decides alike on every platform.

#include "sandbox_walk.hpp"

namespace support {

bool OpenedFile::is_regular_file_seen(const FileStatus& seen) const {
    return status && is_regular(status->mode) && same_file(*status, seen);
}

}  // namespace support
