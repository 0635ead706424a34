// POSIX: the file calls of file_io.hpp on descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "file_io.hpp"

namespace support {

namespace fs = std::filesystem;

// Each call here makes one system call, or hands over to write_all(), and turns a failure into an
// errno value that the caller receives as a result or through `error`. The functions that open a
// file return an owning descriptor, while those that take a bare int leave it open. read_some()
// repeats only after EINTR, so it can return fewer bytes than asked for. A caller that needs more
// has to call again until it gets 0 bytes.
ReadResult read_some(int file, char* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(file, buffer, size);
        if (got >= 0) {
            return ReadResult{static_cast<std::size_t>(got), 0};
        }
        if (errno != EINTR) {
            return ReadResult{0, errno};
        }
    }
}

int write_all_to(int file, std::string_view bytes) noexcept {
    return write_all(file, bytes);
}

UniqueFile create_file(const fs::path& path, Existing existing, int& error) {
    // O_EXCL fails with EEXIST on anything at the path, a dangling link included. O_TRUNC empties
    // the file in place, so its other hard links show the new content too.
    const int flags = existing == Existing::refuse ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW
                                                   : O_WRONLY | O_CREAT | O_TRUNC;
    // The mode counts only when a file is made, and the umask narrows it: 0666 under 022 gives
    // 0644. A truncated file keeps its permissions.
    const mode_t mode = existing == Existing::refuse ? 0600 : 0666;
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    error = fd ? 0 : errno;
    return fd;
}

UniqueFile open_for_writing(const fs::path& path, int& error) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    error = fd ? 0 : errno;
    return fd;
}

int close_file(UniqueFd file) noexcept {
    // release() gives up ownership first, so the destructor cannot close the same number again.
    return ::close(file.release()) == 0 ? 0 : errno;
}

int make_directory(const fs::path& path) noexcept {
    return ::mkdir(path.c_str(), S_IRWXU) == 0 ? 0 : errno;
}

UniqueFile open_directory_in(int parent, const std::string& name, int& error) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    error = fd ? 0 : errno;
    return fd;
}

int set_last_write(int file, std::chrono::system_clock::time_point when) noexcept {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // The access time comes first and is left alone by UTIME_OMIT. The write time is split into
    // seconds and the rest: 1'500'000'000 ns gives 1 s and 500'000'000 ns.
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT},
                                        timespec{static_cast<std::time_t>(nanos / 1'000'000'000),
                                                 static_cast<long>(nanos % 1'000'000'000)}};
    return ::futimens(file, times.data()) == 0 ? 0 : errno;
}

bool is_already_there(int error) noexcept {
    return error == EEXIST;
}

bool is_not_found(int error) noexcept {
    return error == ENOENT;
}

bool is_no_space(int error) noexcept {
    return error == ENOSPC || error == EDQUOT;
}

bool is_no_space(const std::error_code& error) noexcept {
    return error.category() == std::generic_category() && is_no_space(error.value());
}

int not_found_error() noexcept {
    return ENOENT;
}

int last_file_error() noexcept {
    // Read this straight after the failed lookup, since a later library call may change errno.
    return errno;
}

std::string file_error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace support
