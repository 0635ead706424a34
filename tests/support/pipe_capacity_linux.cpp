#include <fcntl.h>

#include "pipe_capacity.hpp"

namespace support {

void enlarge_pipe(int fd, int capacity) noexcept {
    // EPERM over the user's limit or EBUSY: the default capacity works as well.
    (void)::fcntl(fd, F_SETPIPE_SZ, capacity);
}

}  // namespace support
