#include <unistd.h>

#include <cerrno>

#include "unique_fd.hpp"

namespace support {

void UniqueFd::reset(int fd) noexcept {
    if (m_fd >= 0) {
        // Don't retry close on EINTR: on Linux the descriptor is released whatever close returns,
        // and a retry could close a descriptor another thread has just been given. There is
        // nothing useful to do with any other error of close in a destructor either.
        ::close(m_fd);
    }
    m_fd = fd;
}

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace support
