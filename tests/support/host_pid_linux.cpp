#include <unistd.h>

#include "host_pid.hpp"

namespace support {

pid_t host_pid() noexcept {
    // /proc/self is a link to the directory of this process, named by its id in the PID
    // namespace of the mount.
    char text[32];
    const ssize_t size = ::readlink("/proc/self", text, sizeof text - 1);
    if (size <= 0) {
        return -1;
    }
    pid_t pid = 0;
    for (ssize_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        pid = pid * 10 + (text[i] - '0');
    }
    return pid;
}

}  // namespace support
