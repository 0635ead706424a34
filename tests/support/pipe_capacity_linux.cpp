#include <fcntl.h>
#include <sys/ioctl.h>

#include "pipe_capacity.hpp"

namespace support {

void enlarge_pipe(int fd, int capacity) noexcept {
    // EPERM over the user's limit or EBUSY: the default capacity works as well.
    (void)::fcntl(fd, F_SETPIPE_SZ, capacity);
}

int pipe_pending_bytes(int fd) noexcept {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) {
        return 0;  // refused, say by a seccomp filter: the caller's read tells instead
    }
    return pending;
}

}  // namespace support
