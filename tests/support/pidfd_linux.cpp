#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "pidfd.hpp"

namespace support {

UniqueFd open_pidfd(pid_t pid) noexcept {
    // Through the system call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds bound) {
    const UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd) {
        return errno == ESRCH;  // gone and reaped already
    }
    pollfd watch{pidfd.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watch, 1, static_cast<int>(bound.count()));
        if (ready >= 0 || errno != EINTR) {
            return ready == 1;
        }
    }
}

}  // namespace support
