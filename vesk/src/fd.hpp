#pragma once

#include <unistd.h>

#include <utility>

namespace vesk {

/// Move-only owner of one file descriptor; closes it when destroyed.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    ~Fd() { reset(); }

    /// The descriptor, or -1 when empty.
    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }

    /// Gives up ownership: returns the descriptor, which the caller now closes, and empties this.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }

    /// Closes the held descriptor (if any) and takes ownership of `fd`.
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) {
            // Don't retry close on EINTR: the descriptor is gone either way on Linux, and a
            // failed close of a read-only or already-synced descriptor loses nothing.
            ::close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd = -1;
};

}  // namespace vesk
