// Linux implementation of DirectoryWatch, on inotify.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "directory_watch.hpp"
#include "errors.hpp"
#include "fd.hpp"

namespace vesk {

struct DirectoryWatch::State {
    Fd fd;  ///< the inotify instance, which holds every watch
};

DirectoryWatch::DirectoryWatch()
    : m_state(std::make_unique<State>(State{Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))})) {
    if (!m_state->fd.valid()) {
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
}

DirectoryWatch::~DirectoryWatch() = default;

std::optional<int> DirectoryWatch::add(const std::filesystem::path& dir, Interest interest) {
    // IN_CLOSE_WRITE rather than IN_CREATE/IN_MODIFY: a drop counts once its writer has closed
    // it, never half-written. IN_MOVED_TO covers writers that rename a finished file into place.
    std::uint32_t mask = IN_ONLYDIR | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    mask |= interest == Interest::files ? IN_CLOSE_WRITE : IN_CREATE;
    const int wd = ::inotify_add_watch(m_state->fd.get(), dir.c_str(), mask);
    if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw_errno("inotify_add_watch", dir);
    }
    return wd;
}

namespace {

/// Waits up to `timeout` for the inotify descriptor `fd` to be readable; false on timeout.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    const auto clamped = std::min<std::chrono::milliseconds::rep>(
        std::max<std::chrono::milliseconds::rep>(timeout.count(), 0), INT_MAX);
    int ready = 0;
    do {
        // An EINTR restarts the full timeout; the caller recomputes it from its own deadline on
        // the next call, so the total wait stays bounded by that deadline.
        ready = ::poll(&pfd, 1, static_cast<int>(clamped));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        throw std::system_error(errno, std::generic_category(), "poll on inotify");
    }
    return ready > 0;
}

/// The event that `mask` stands for, or nullopt for one that no watch asked to hear of.
std::optional<WatchEventKind> kind_of(std::uint32_t mask) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        return WatchEventKind::overflow;
    }
    if ((mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        return WatchEventKind::watch_gone;
    }
    if ((mask & IN_ISDIR) != 0) {
        if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            return WatchEventKind::directory_created;
        }
        return std::nullopt;
    }
    if ((mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
        return WatchEventKind::file_written;
    }
    return std::nullopt;
}

/// Appends to `events` the events in the `size` bytes that one read of an inotify descriptor
/// returned into `buffer`.
void parse_events(const char* buffer, std::size_t size, std::vector<WatchEvent>& events) {
    std::size_t offset = 0;
    while (offset < size) {
        struct inotify_event header {};
        std::memcpy(&header, buffer + offset, sizeof header);
        const char* name = buffer + offset + sizeof header;
        if (const auto kind = kind_of(header.mask)) {
            WatchEvent event;
            event.watch = header.wd;
            event.kind = *kind;
            if (header.len > 0) {
                event.name = std::string(name, ::strnlen(name, header.len));
            }
            events.push_back(std::move(event));
        }
        offset += sizeof header + header.len;
    }
}

}  // namespace

std::vector<WatchEvent> DirectoryWatch::wait(std::chrono::milliseconds timeout) {
    std::vector<WatchEvent> events;
    if (!wait_readable(m_state->fd.get(), timeout)) {
        return events;
    }
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    while (true) {
        const ssize_t got = ::read(m_state->fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                break;  // drained everything that was ready
            }
            throw std::system_error(errno, std::generic_category(), "read inotify");
        }
        parse_events(buffer, static_cast<std::size_t>(got), events);
    }
    return events;
}

}  // namespace vesk

namespace vesk {

FileTime file_clock_now(const std::filesystem::path& dir) {
    // O_TMPFILE makes an inode without a directory entry, so nothing is left behind. Its close
    // still raises IN_CLOSE_WRITE on a watch of `dir`, named "#<inode>" (the name the kernel
    // gives such an inode): a name no drop has, since agent names hold no '#'.
    Fd probe(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    struct stat st {};
    if (probe.valid() && ::fstat(probe.get(), &st) == 0) {
        return to_file_time(st.st_mtim);
    }
    // No such file possible here (missing directory, no O_TMPFILE support, no permission): the
    // coarse clock is what file times are stamped with when no one asks for finer ones.
    return coarse_realtime_now();
}

}  // namespace vesk
