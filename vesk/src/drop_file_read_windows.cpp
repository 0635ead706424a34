// Reading a drop on Windows: the entry's own attributes first (GetFileAttributesExW does not
// follow a reparse point), then an open of the entry itself (FILE_FLAG_OPEN_REPARSE_POINT), whose
// handle is checked again, so that a link swapped in between is still refused.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>

#include "drop_file.hpp"
#include "errors.hpp"
#include "handle_windows.hpp"
#include "windows_text.hpp"

namespace vesk {
namespace {

std::uint64_t joined(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

void reject_unless_regular(DWORD attributes, std::uint64_t size,
                           const std::filesystem::path& path) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw InputError(fmt::format("drop {} is a symbolic link; drops are never followed",
                                     printable_path(path)));
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        throw InputError(fmt::format("drop {} is not a regular file", printable_path(path)));
    }
    if (size > k_max_drop_bytes) {
        throw InputError(fmt::format("drop {} is {} bytes; at most {} are accepted",
                                     printable_path(path), size, k_max_drop_bytes));
    }
}

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

/// The file's bytes, from its start; refuses a file that grows past k_max_drop_bytes meanwhile.
std::string read_body(HANDLE file, std::uint64_t size, const std::filesystem::path& path) {
    // One byte past the size, so that a file that grew after the look is still refused.
    std::string body(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == body.size()) {
            if (body.size() > k_max_drop_bytes) {
                throw InputError(fmt::format("drop {} grew past {} bytes while being read",
                                             printable_path(path), k_max_drop_bytes));
            }
            body.resize(std::min(body.size() * 2 + 1, k_max_drop_bytes + 1));
        }
        DWORD got = 0;
        if (ReadFile(file, body.data() + filled, static_cast<DWORD>(body.size() - filled), &got,
                     nullptr) == 0) {
            throw_last_error("read", path);
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    body.resize(filled);
    return body;
}

}  // namespace

std::optional<DropFile> read_drop_file(const std::filesystem::path& path, DropKind kind) {
    const std::wstring wide = wide_path(path);
    WIN32_FILE_ATTRIBUTE_DATA before{};
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &before) == 0) {
        if (missing(GetLastError())) {
            return std::nullopt;
        }
        throw_last_error("look at", path);
    }
    reject_unless_regular(before.dwFileAttributes,
                          joined(before.nFileSizeHigh, before.nFileSizeLow), path);

    Handle file(CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        if (missing(GetLastError())) {
            return std::nullopt;  // removed since the look: nothing is pending any more
        }
        throw_last_error("open", path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file.get(), &info) == 0) {
        throw_last_error("look at", path);
    }
    const std::uint64_t size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    reject_unless_regular(info.dwFileAttributes, size, path);
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        throw InputError(fmt::format("drop {} is not a regular file", printable_path(path)));
    }
    const FileTime modified = from_windows_file_time(
        joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    return DropFile{kind,
                    path,
                    modified,
                    read_body(file.get(), size, path),
                    info.dwVolumeSerialNumber,
                    joined(info.nFileIndexHigh, info.nFileIndexLow)};
}

}  // namespace vesk
