// Space reservation through Linux's fallocate(2); the one call of the append that POSIX has no
// equivalent for (posix_fallocate changes the file's length, and where the file system cannot
// reserve, glibc's version writes zeros instead).

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "errors.hpp"
#include "space_reservation.hpp"

namespace vesk {

bool reserve_space(NativeFile fd, FileOffset offset, std::size_t length,
                   const std::filesystem::path& path) {
    if (length == 0) {
        return true;
    }
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return false;
        }
        throw std::system_error(
            errno, std::generic_category(),
            fmt::format("reserve {} bytes in {}", length, printable_path(path)));
    }
    return true;
}

}  // namespace vesk
