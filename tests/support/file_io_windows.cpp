// Windows: the file calls of file_io.hpp on handles. Paths go through the \\?\ prefix, so that
// their length is no limit; every kind of sharing is allowed, so that the suite never keeps a
// product from its own files.

#include <windows.h>

#include <cstdint>
#include <system_error>

#include "file_api_windows.hpp"
#include "file_io.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The most one ReadFile or WriteFile call is given: its count is a DWORD.
constexpr std::size_t k_largest_call = std::size_t{1} << 30;

/// Ticks of 100 ns between 1601, where Windows counts from, and 1970.
constexpr std::int64_t k_ticks_1601_to_1970 = 116'444'736'000'000'000;

int last_error() noexcept {
    return static_cast<int>(GetLastError());
}

}  // namespace

ReadResult read_some(HANDLE file, char* buffer, std::size_t size) noexcept {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(size, k_largest_call));
    if (!ReadFile(file, buffer, want, &got, nullptr)) {
        // A pipe whose writer has gone is at its end, as a POSIX read of 0 says.
        return GetLastError() == ERROR_BROKEN_PIPE ? ReadResult{} : ReadResult{0, last_error()};
    }
    return ReadResult{got, 0};
}

int write_all_to(HANDLE file, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const auto want = static_cast<DWORD>(std::min(bytes.size(), k_largest_call));
        if (!WriteFile(file, bytes.data(), want, &wrote, nullptr)) {
            return last_error();
        }
        if (wrote == 0) {
            return ERROR_WRITE_FAULT;  // nothing written and no error: never loop on it
        }
        bytes.remove_prefix(wrote);
    }
    return 0;
}

UniqueFile create_file(const fs::path& path, Existing existing, int& error) {
    // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT fails on anything already there, a link
    // included, and never writes through one.
    const DWORD disposition = existing == Existing::refuse ? CREATE_NEW : CREATE_ALWAYS;
    const DWORD flags =
        FILE_ATTRIBUTE_NORMAL | (existing == Existing::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    UniqueHandle file(CreateFileW(windows::long_path(path).c_str(), GENERIC_WRITE, k_share_all,
                                  nullptr, disposition, flags, nullptr));
    error = file ? 0 : last_error();  // an invalid handle is never closed
    return file;
}

UniqueFile open_for_writing(const fs::path& path, int& error) {
    UniqueHandle file(CreateFileW(windows::long_path(path).c_str(), GENERIC_WRITE, k_share_all,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    error = file ? 0 : last_error();  // an invalid handle is never closed
    return file;
}

int close_file(UniqueHandle file) noexcept {
    return CloseHandle(file.release()) ? 0 : last_error();
}

int make_directory(const fs::path& path) noexcept {
    try {
        const std::wstring wide = windows::long_path(path);
        if (CreateDirectoryW(wide.c_str(), nullptr)) {
            return 0;
        }
        const int error = last_error();
        // Anything already there is "already there", as mkdir's EEXIST says it: Windows answers
        // a drive's root, which every path made from its components passes, with access denied.
        return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ? ERROR_ALREADY_EXISTS
                                                                           : error;
    } catch (const std::exception&) {
        // long_path() throws only when the current directory cannot be found, or for memory.
        return ERROR_PATH_NOT_FOUND;
    }
}

UniqueFile open_directory_in(HANDLE parent, const std::string& name, int& error) {
    const std::wstring wide = windows::to_wide(name);
    UniqueHandle dir = windows::open_in(parent, wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        windows::k_directory_only | windows::k_backup_intent);
    if (!dir) {
        error = last_error();
        return dir;
    }
    if (!windows::is_opened_as_named(parent, wide, dir.get())) {
        // Wine opens a Unix symbolic link as its target: never list what lies behind one.
        error = ERROR_CANT_ACCESS_FILE;
        return UniqueHandle();
    }
    error = 0;
    return dir;
}

int set_last_write(HANDLE file, std::chrono::system_clock::time_point when) noexcept {
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() /
            100 +
        k_ticks_1601_to_1970;
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return SetFileTime(file, nullptr, nullptr, &time) ? 0 : last_error();
}

bool is_already_there(int error) noexcept {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

bool is_not_found(int error) noexcept {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_no_space(int error) noexcept {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
           error == ERROR_NOT_ENOUGH_QUOTA;
}

bool is_no_space(const std::error_code& error) noexcept {
    return error.category() == std::system_category() && is_no_space(error.value());
}

int not_found_error() noexcept {
    return ERROR_FILE_NOT_FOUND;
}

int last_file_error() noexcept {
    return last_error();
}

std::string file_error_text(int error) {
    return windows::error_text(static_cast<unsigned long>(error));
}

}  // namespace support
