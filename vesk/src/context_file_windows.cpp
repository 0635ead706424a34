// The append's file operations on Windows handles: ReadFile and WriteFile at offsets given in
// an OVERLAPPED (on a handle opened for synchronous use, they still wait), writes at the end of
// the file through the offset 0xFFFFFFFF:0xFFFFFFFF, FlushFileBuffers, the end of file set by
// SetFileInformationByHandle. Every file is shared for reading, writing and deletion, so that
// readers and followers of the live context file go on as they do on POSIX.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "context_file.hpp"
#include "errors.hpp"
#include "handle_windows.hpp"
#include "windows_text.hpp"

namespace vesk {
namespace {

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The largest piece one ReadFile or WriteFile moves.
constexpr std::size_t k_max_io = 1U << 30;

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFF'FFFFULL);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

/// Opens `path` itself, never the target of a reparse point (a symbolic link or junction: a
/// Unix symbolic link looks like one to Windows code as well).
HANDLE open_itself(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    return CreateFileW(wide_path(path).c_str(), access, k_share_all, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

/// Refuses a reparse point and anything that is not a plain file on a disk.
void refuse_unless_regular(HANDLE file, const std::filesystem::path& path, std::string_view what) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0) {
        throw_last_error("look at", path);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw InputError(fmt::format("{} {} is a symbolic link; not writing through it", what,
                                     printable_path(path)));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
        throw InputError(fmt::format("{} {} is not a regular file", what, printable_path(path)));
    }
}

/// What an open that was refused access ran into: a directory there is not a regular file.
[[noreturn]] void throw_open_failure(const std::filesystem::path& path, std::string_view what) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            throw InputError(
                fmt::format("{} {} is not a regular file", what, printable_path(path)));
        }
    }
    SetLastError(code);
    throw_last_error("open", path);
}

}  // namespace

std::optional<ContextFile> ContextFile::open(const std::filesystem::path& path,
                                             std::string_view what, Writes /*writes*/,
                                             WhenMissing when_missing) {
    // Writes::appended needs no mode of its own here: append() names the end of the file in
    // each write.
    constexpr DWORD k_access = GENERIC_READ | GENERIC_WRITE;
    while (true) {
        Handle file(open_itself(path, k_access, OPEN_EXISTING));
        bool created = false;
        if (!file.valid() && missing(GetLastError())) {
            if (when_missing == WhenMissing::skip) {
                return std::nullopt;
            }
            // CREATE_NEW tells whether this call made the file; a file that another download
            // created in between is opened as it is on the next round.
            file = Handle(open_itself(path, k_access, CREATE_NEW));
            created = file.valid();
            if (!file.valid() && GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
        }
        if (!file.valid()) {
            throw_open_failure(path, what);
        }
        refuse_unless_regular(file.get(), path, what);
        return ContextFile(file.release(), path, created);
    }
}

std::optional<std::string> ContextFile::peek(const std::filesystem::path& path, std::size_t size) {
    Handle file(open_itself(path, GENERIC_READ, OPEN_EXISTING));
    if (!file.valid() && missing(GetLastError())) {
        return std::nullopt;
    }
    std::string bytes;
    BY_HANDLE_FILE_INFORMATION info{};
    // A link or anything odd reads as nothing, which sends the caller to the look under the
    // lock, where open refuses it.
    if (file.valid() && GetFileInformationByHandle(file.get(), &info) != 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        bytes.resize(size);
        OVERLAPPED at = at_offset(0);
        DWORD got = 0;
        if (ReadFile(file.get(), bytes.data(), static_cast<DWORD>(std::min(size, k_max_io)), &got,
                     &at) == 0) {
            got = 0;
        }
        bytes.resize(got);
    }
    return bytes;
}

ContextFile::ContextFile(ContextFile&& other) noexcept
    : m_file(std::exchange(other.m_file, INVALID_HANDLE_VALUE)),
      m_path(std::move(other.m_path)),
      m_created(other.m_created) {}

ContextFile::~ContextFile() {
    Handle closing(m_file);
}

std::uint64_t ContextFile::length() const {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(m_file, &size) == 0) {
        throw_last_error("look at", m_path);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ContextFile::read_at(std::uint64_t offset, char* into, std::size_t size) const {
    std::size_t filled = 0;
    while (filled < size) {
        OVERLAPPED at = at_offset(offset + filled);
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min(size - filled, k_max_io));
        if (ReadFile(m_file, into + filled, want, &got, &at) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            throw_last_error("read", m_path);
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    return filled;
}

void ContextFile::write_at(std::uint64_t offset, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        OVERLAPPED at = at_offset(offset + written);
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min(bytes.size() - written, k_max_io));
        if (WriteFile(m_file, bytes.data() + written, want, &n, &at) == 0 || n == 0) {
            throw_last_error("write", m_path);
        }
        written += n;
    }
}

void ContextFile::append(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Both halves of the offset at 0xFFFFFFFF: the write goes to the end of the file.
        OVERLAPPED at{};
        at.Offset = 0xFFFF'FFFFU;
        at.OffsetHigh = 0xFFFF'FFFFU;
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min(bytes.size() - written, k_max_io));
        if (WriteFile(m_file, bytes.data() + written, want, &n, &at) == 0) {
            throw_last_error("write", m_path);
        }
        if (n == 0) {
            throw std::runtime_error(
                fmt::format("write {}: no byte written", printable_path(m_path)));
        }
        written += n;
    }
}

void ContextFile::sync_data() {
    if (FlushFileBuffers(m_file) == 0) {
        throw_last_error("sync", m_path);
    }
}

void ContextFile::resize(std::uint64_t length) {
    if (!try_resize(length)) {
        throw_last_error("cut back", m_path);
    }
}

bool ContextFile::try_resize(std::uint64_t length) noexcept {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(m_file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

}  // namespace vesk
