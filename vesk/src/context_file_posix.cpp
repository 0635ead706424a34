// The append's file operations on POSIX descriptors: pread and pwrite at offsets, write on an
// O_APPEND descriptor, fdatasync, ftruncate.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "context_file.hpp"
#include "errors.hpp"
#include "fd.hpp"

namespace vesk {

// Implements the append's file operations on one POSIX descriptor, which open obtains and the
// destructor closes. open loops until it holds an existing file or has made one itself, and checks
// the type on the descriptor rather than the path, so the file checked is the file used. Reads and
// writes at offsets leave the descriptor's position alone, while append relies on O_APPEND, so the
// mode chosen at open decides which write method fits. Calls that EINTR interrupts are repeated in
// the loops; peek reads just once, through a descriptor of its own.
std::optional<ContextFile> ContextFile::open(const std::filesystem::path& path,
                                             std::string_view what, Writes writes,
                                             WhenMissing missing) {
    const int common =
        O_RDWR | O_NOFOLLOW | O_CLOEXEC | (writes == Writes::appended ? O_APPEND : 0);
    while (true) {
        Fd fd(::open(path.c_str(), common));
        bool created = false;
        if (!fd.valid() && errno == ENOENT) {
            if (missing == WhenMissing::skip) {
                return std::nullopt;
            }
            // O_EXCL tells whether this call made the file; a file that another download
            // created in between is opened as it is on the next round.
            fd = Fd(::open(path.c_str(), common | O_CREAT | O_EXCL, 0644));
            created = fd.valid();
            // A symbolic link put there in between also gives EEXIST, even a dangling one; the
            // next round then meets it with O_NOFOLLOW and ends in ELOOP.
            if (!fd.valid() && errno == EEXIST) {
                continue;
            }
        }
        if (!fd.valid()) {
            if (errno == ELOOP) {
                throw InputError(fmt::format("{} {} is a symbolic link; not writing through it",
                                             what, printable_path(path)));
            }
            throw_errno("open", path);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            throw_errno("fstat", path);
        }
        if (!S_ISREG(st.st_mode)) {
            throw InputError(
                fmt::format("{} {} is not a regular file", what, printable_path(path)));
        }
        // Until release, a throw above leaves the descriptor to `fd`; from here the ContextFile
        // owns it.
        return ContextFile(fd.release(), path, created);
    }
}

std::optional<std::string> ContextFile::peek(const std::filesystem::path& path, std::size_t size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    // A failed open or read becomes -1 and so an empty string, not nullopt, which is kept for a
    // path where nothing exists.
    const ssize_t got = fd.valid() ? ::pread(fd.get(), bytes.data(), bytes.size(), 0) : -1;
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// Leaves -1 in `other`, so that only one of the two objects closes the descriptor.
ContextFile::ContextFile(ContextFile&& other) noexcept
    : m_file(std::exchange(other.m_file, -1)),
      m_path(std::move(other.m_path)),
      m_created(other.m_created) {}

ContextFile::~ContextFile() {
    Fd closing(m_file);  // closes it, as every other descriptor of vesk is closed
}

std::uint64_t ContextFile::length() const {
    struct stat st {};
    if (::fstat(m_file, &st) != 0) {
        throw_errno("fstat", m_path);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t ContextFile::read_at(std::uint64_t offset, char* into, std::size_t size) const {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got =
            ::pread(m_file, into + filled, size - filled, static_cast<off_t>(offset + filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw_errno("read", m_path);
        }
        // End of file: asking for 128 bytes of a 100-byte file from offset 0 gets 100, then 0 for
        // the remaining 28, and returns 100.
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Needs a file opened with Writes::at_offsets: on Linux, pwrite on an O_APPEND descriptor adds at
// the end whatever the offset.
void ContextFile::write_at(std::uint64_t offset, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(m_file, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw_errno("write", m_path);
        }
        written += static_cast<std::size_t>(n);
    }
}

void ContextFile::append(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // O_APPEND finds the end anew for each write, so after a short write another writer's
        // bytes can land between the two pieces.
        const ssize_t n = ::write(m_file, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno("write", m_path);
        }
        if (n == 0) {
            throw std::runtime_error(
                fmt::format("write {}: no byte written", printable_path(m_path)));
        }
        written += static_cast<std::size_t>(n);
    }
}

void ContextFile::sync_data() {
    while (::fdatasync(m_file) != 0) {
        if (errno != EINTR) {
            throw_errno("sync", m_path);
        }
    }
}

void ContextFile::resize(std::uint64_t length) {
    // ftruncate does not move the file position, and lengthening fills the gap with zero bytes.
    while (::ftruncate(m_file, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            throw_errno("cut back", m_path);
        }
    }
}

bool ContextFile::try_resize(std::uint64_t length) noexcept {
    while (::ftruncate(m_file, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace vesk
