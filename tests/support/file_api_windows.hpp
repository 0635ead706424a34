#pragma once

// The Windows API boundary of the layer's file seams: UTF-8 to wide strings and back, long paths,
// opening a name relative to an open directory, and error texts of GetLastError() codes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "unique_handle_windows.hpp"

namespace support::windows {

/// `utf8` as UTF-16 (invalid sequences become U+FFFD).
std::wstring to_wide(std::string_view utf8);

/// `wide` as UTF-8 (unpaired surrogates become U+FFFD).
std::string to_utf8(std::wstring_view wide);

/// `path` as UTF-8 (std::filesystem::path::string() gives the ANSI code page's bytes instead).
std::string utf8_of(const std::filesystem::path& path);

/// `utf8` as a path.
std::filesystem::path path_of(std::string_view utf8);

/// `path` made absolute and given the \\?\ prefix (\\?\UNC\ for a share), so that a path of any
/// length reaches the file system as it is, without the 260-character limit or the rewriting of
/// "." and "..". Throws std::filesystem_error when the current directory cannot be found.
std::wstring long_path(const std::filesystem::path& path);

/// What one open handle is: the volume's serial number, the file id and the attributes.
struct HandleFacts {
    std::uint64_t volume = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    unsigned long attributes = 0;
};

/// The facts of `handle`; false, with GetLastError() set, on failure.
bool facts_of(HANDLE handle, HandleFacts& facts);

/// Opens `name` (one component, no separator) in the directory `dir`, never following a reparse
/// point (a symbolic link or a junction is opened as itself), with `access` and the NtCreateFile
/// `options` given beside FILE_OPEN_REPARSE_POINT and FILE_SYNCHRONOUS_IO_NONALERT. Every kind of
/// sharing is allowed, so that the suite never keeps a product from its own files. An invalid
/// handle, with GetLastError() set, on failure.
UniqueHandle open_in(HANDLE dir, std::wstring_view name, unsigned long access,
                     unsigned long options);

/// The NtCreateFile options open_in() passes on.
constexpr unsigned long k_directory_only = 0x00000001;      // FILE_DIRECTORY_FILE
constexpr unsigned long k_non_directory_only = 0x00000040;  // FILE_NON_DIRECTORY_FILE
constexpr unsigned long k_backup_intent = 0x00004000;       // FILE_OPEN_FOR_BACKUP_INTENT

/// The path on its volume of what `handle` is open on ("\\users\\x"), empty when the system
/// gives none.
std::wstring final_path(HANDLE handle);

/// Whether `child`, opened as `name` in `dir`, is the entry of that name itself. Under Wine a
/// Unix symbolic link is opened as its target even with FILE_OPEN_REPARSE_POINT (and one to a
/// file is not even listed as a reparse point); the path of what was opened then names the
/// target, not `dir` and `name`. False when either path cannot be had.
bool is_opened_as_named(HANDLE dir, std::wstring_view name, HANDLE child);

/// Opens `path` itself (a reparse point as itself), for `access`, a directory included.
UniqueHandle open_path(const std::filesystem::path& path, unsigned long access);

/// The text of a GetLastError() code, e.g. "Access is denied (error 5)".
std::string error_text(unsigned long code);

/// Whether the attributes name a reparse point (a symbolic link, a junction or another).
inline bool is_reparse_point(unsigned long attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace support::windows
