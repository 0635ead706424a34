// flock, which POSIX lacks (its fcntl record locks belong to the process, and go with any
// descriptor of the file it closes); the BSDs have the same call.

#include <sys/file.h>

#include <cerrno>

#include "errors.hpp"
#include "file_lock.hpp"

namespace vesk {

void lock_exclusive(NativeFile fd, const std::filesystem::path& path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_errno("flock", path);
        }
    }
}

}  // namespace vesk
