#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "directory_entries_linux.hpp"
#include "process_bound.hpp"

namespace support {
namespace {

/// The number after `key` at the start of a line of `text`, or -1.
long field(const char* text, const char* key) noexcept {
    const std::size_t length = std::strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, key, length) == 0) {
            const char* digit = line + length;
            while (*digit == '\t' || *digit == ' ') {
                ++digit;
            }
            long value = -1;
            for (; *digit >= '0' && *digit <= '9'; ++digit) {
                value = (value < 0 ? 0 : value * 10) + (*digit - '0');
            }
            return value;
        }
        line = std::strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    return -1;
}

/// The threads of process `name` (a directory of /proc, `proc`) when its real user is `uid`,
/// else 0. A process that ended meanwhile counts for nothing.
long tasks_of(int proc, const char* name, uid_t uid) noexcept {
    char path[64] = {};
    const std::size_t length = std::strlen(name);
    if (length + sizeof "/status" > sizeof path) {
        return 0;
    }
    std::memcpy(path, name, length);
    std::memcpy(path + length, "/status", sizeof "/status");
    const int file = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return 0;
    }
    // The status of a process is about 1.5 KiB; the lines read here come in its first half.
    char text[4096];
    ssize_t got = 0;
    while ((got = ::read(file, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(file);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    if (field(text, "Uid:") != static_cast<long>(uid)) {
        return 0;
    }
    const long threads = field(text, "Threads:");
    return threads > 0 ? threads : 1;
}

bool is_number(const char* name) noexcept {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

/// The tasks whose real user is `uid`, as /proc shows them; -1 (errno set) when it cannot be
/// read.
long tasks_of_user(uid_t uid) noexcept {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return -1;
    }
    long tasks = 0;
    for_each_directory_entry(proc, [&](const char* name) {
        if (is_number(name)) {
            tasks += tasks_of(proc, name, uid);
        }
    });
    ::close(proc);
    return tasks;
}

}  // namespace

int bound_processes(unsigned headroom) noexcept {
    const uid_t uid = ::getuid();
    if (uid == 0) {
        return 0;
    }
    const long tasks = tasks_of_user(uid);
    if (tasks < 0) {
        // Without /proc there is nothing to count from: the headroom alone is far too low for
        // a user with a desktop, so the limit the suite has stays.
        return errno == ENOENT ? 0 : errno;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) {
        return errno;
    }
    const rlim_t cap = static_cast<rlim_t>(tasks) + headroom;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap) {
        limit.rlim_max = cap;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
    }
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0 ? 0 : errno;
}

}  // namespace support
