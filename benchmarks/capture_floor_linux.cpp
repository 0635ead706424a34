// The capture floor does what the suite's runner does on Linux: a close-on-exec pipe made in one
// call (pipe2) and a larger pipe buffer (F_SETPIPE_SZ), neither of which POSIX has.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bare_process.hpp"
#include "capture_floor.hpp"

namespace bench {
namespace {

/// One owned descriptor; this file needs nothing more.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const noexcept { return m_fd; }
    void reset() noexcept {
        if (m_fd >= 0) {
            // Never retried: after EINTR the descriptor is gone on Linux.
            (void)::close(m_fd);
        }
        m_fd = -1;
    }

  private:
    int m_fd;
};

}  // namespace

CapturedBuffer bare_capture(const std::filesystem::path& writer, std::size_t bytes,
                            int pipe_capacity) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    // Only a speed-up, as in the runner: a refusal leaves the default capacity.
    (void)::fcntl(read_end.get(), F_SETPIPE_SZ, pipe_capacity);

    // Allocated untouched: the reads below fault each page in exactly once.
    CapturedBuffer buffer{std::make_unique_for_overwrite<char[]>(bytes), 0};
    BareChild child = bare_spawn(
        {.program = writer, .args = {std::to_string(bytes)}, .stderr_fd = write_end.get()});
    write_end.reset();

    for (;;) {
        const std::size_t room = bytes - buffer.size;
        // One spare byte beyond the expected end would tell a longer output; reading into a
        // full buffer asks for 0 bytes, so a last read of 1 byte into a scratch byte checks it.
        char spare = 0;
        const ssize_t got = room > 0
                                ? ::read(read_end.get(), buffer.bytes.get() + buffer.size, room)
                                : ::read(read_end.get(), &spare, 1);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) {
            break;
        }
        if (room == 0) {
            throw std::runtime_error("the writer wrote more than " + std::to_string(bytes));
        }
        buffer.size += static_cast<std::size_t>(got);
    }
    if (const int code = child.wait(); code != 0 || buffer.size != bytes) {
        throw std::runtime_error("bare capture: writer exited " + std::to_string(code) + " after " +
                                 std::to_string(buffer.size) + " bytes");
    }
    return buffer;
}

}  // namespace bench
