#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "unique_fd.hpp"

namespace support {

PipeEnds make_cloexec_pipe() {
    // pipe2 sets close-on-exec as the pipe is made. POSIX pipe and then fcntl would leave a window
    // in which a case on another thread can start a child that inherits both ends, and a child
    // holding a write end keeps the run's reader from ever seeing the end of that output.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
    }
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace support
