#pragma once

#include <string_view>

namespace support {

/// Sole owner of one file descriptor, closed when the owner is destroyed or reset. Move-only; a
/// moved-from owner holds nothing (-1).
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    /// The descriptor, or -1 when nothing is owned.
    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    /// Gives up ownership without closing; the caller now owns the descriptor.
    [[nodiscard]] int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    /// Closes the owned descriptor, if any, and takes `fd` instead.
    void reset(int fd = -1) noexcept;

  private:
    int m_fd = -1;
};

/// Both ends of one pipe, each close-on-exec.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

/// Creates a pipe whose two descriptors are close-on-exec. Throws std::system_error.
PipeEnds make_cloexec_pipe();

/// Writes all of `bytes` to `fd`, again after an interrupted or short write. Gives 0, or the
/// errno of the write that failed (EIO for one that wrote nothing). Async-signal-safe.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace support
