#pragma once

// Reading, writing, creating and closing files through the layer's own handles, for the suite's
// file steps inside a sandbox and its copy of a spool: a descriptor on POSIX systems, a HANDLE on
// Windows. Errors are the platform's own codes (errno, or GetLastError()), which
// file_error_text() names.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "native_file.hpp"

namespace support {

/// What one read gave: `bytes` read (0 at the end of the file), or the `error` that failed it.
struct ReadResult {
    std::size_t bytes = 0;
    int error = 0;
};

/// Reads at most `size` bytes of `file` into `buffer`, again after an interruption.
ReadResult read_some(NativeFile file, char* buffer, std::size_t size) noexcept;

/// Writes all of `bytes` to `file`. Gives 0, or the error of the write that failed.
[[nodiscard]] int write_all_to(NativeFile file, std::string_view bytes) noexcept;

/// How create_file() treats what is already at its path.
enum class Existing {
    /// Replaced: its content is truncated (a file in place is written through).
    truncate,
    /// Refused: a new file is made or nothing, and a link at the path is never followed.
    refuse,
};

/// Creates `path` for writing, as `existing` says (a new file readable and writable by its
/// owner alone with `refuse`). An invalid handle, with `error` set, on failure.
UniqueFile create_file(const std::filesystem::path& path, Existing existing, int& error);

/// Opens the existing file `path` for writing, without creating or truncating it.
UniqueFile open_for_writing(const std::filesystem::path& path, int& error);

/// Closes `file`: 0, or the error of the close (a deferred write error loses the content).
[[nodiscard]] int close_file(UniqueFile file) noexcept;

/// Makes the directory `path`, its owner's alone (0700, narrowed by the umask; on Windows the
/// access list of the directory above, which for a sandbox is its owner's alone). 0 or the error.
[[nodiscard]] int make_directory(const std::filesystem::path& path) noexcept;

/// Opens the directory `name` in `parent` for listing, never following a link. An invalid
/// handle, with `error` set, on failure.
UniqueFile open_directory_in(NativeFile parent, const std::string& name, int& error);

/// Moves the last write of `file` to `when`, leaving its last access. 0 or the error.
[[nodiscard]] int set_last_write(NativeFile file,
                                 std::chrono::system_clock::time_point when) noexcept;

/// Whether an error says that something is at the path already, that nothing is there (or a
/// directory on the way is missing), that the file system or the quota has no room left.
[[nodiscard]] bool is_already_there(int error) noexcept;
[[nodiscard]] bool is_not_found(int error) noexcept;
[[nodiscard]] bool is_no_space(int error) noexcept;
/// The same for an error that a call of the layer threw (TempDir::create), in its category.
[[nodiscard]] bool is_no_space(const std::error_code& error) noexcept;

/// The error of a lookup that found nothing: ENOENT, or ERROR_FILE_NOT_FOUND on Windows.
[[nodiscard]] int not_found_error() noexcept;

/// The error a lookup (status_at, status_of) left: errno, or GetLastError() on Windows.
[[nodiscard]] int last_file_error() noexcept;

/// The text of an error of these calls: "No such file or directory", or on Windows the system's
/// message and its code.
std::string file_error_text(int error);

}  // namespace support
