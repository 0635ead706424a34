// Reading a drop on POSIX: lstat, then open without following a link, then fstat.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "drop_file.hpp"
#include "errors.hpp"
#include "fd.hpp"

namespace vesk {
namespace {

void reject_unless_regular(const struct stat& st, const std::filesystem::path& path) {
    if (S_ISLNK(st.st_mode)) {
        throw InputError(fmt::format("drop {} is a symbolic link; drops are never followed",
                                     printable_path(path)));
    }
    if (!S_ISREG(st.st_mode)) {
        throw InputError(fmt::format("drop {} is not a regular file", printable_path(path)));
    }
    if (static_cast<std::uintmax_t>(st.st_size) > k_max_drop_bytes) {
        throw InputError(fmt::format("drop {} is {} bytes; at most {} are accepted",
                                     printable_path(path), st.st_size, k_max_drop_bytes));
    }
}

}  // namespace

std::optional<DropFile> read_drop_file(const std::filesystem::path& path, DropKind kind) {
    // lstat first so that a FIFO or device is refused without ever being opened (opening either
    // can block or have side effects); O_NOFOLLOW and the fstat below close the race with a
    // swap between the two calls.
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw_errno("lstat", path);
    }
    reject_unless_regular(before, path);

    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;  // removed between lstat and open: nothing is pending any more
        }
        if (errno == ELOOP) {
            throw InputError(fmt::format("drop {} is a symbolic link; drops are never followed",
                                         printable_path(path)));
        }
        throw_errno("open", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno("fstat", path);
    }
    reject_unless_regular(st, path);

    DropFile drop{kind, path, to_file_time(st.st_mtim), {}, st.st_dev, st.st_ino};
    // Read one byte past the cap so a file that grew after fstat is still refused.
    drop.body.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == drop.body.size()) {
            if (drop.body.size() > k_max_drop_bytes) {
                throw InputError(fmt::format("drop {} grew past {} bytes while being read",
                                             printable_path(path), k_max_drop_bytes));
            }
            drop.body.resize(std::min(drop.body.size() * 2 + 1, k_max_drop_bytes + 1));
        }
        const ssize_t got = ::read(fd.get(), drop.body.data() + filled, drop.body.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("read", path);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    drop.body.resize(filled);
    return drop;
}

}  // namespace vesk
