#pragma once

// Texts at the Windows API's boundary: everything inside vesk is UTF-8, the wide (UTF-16) calls
// get and give wide strings, converted here and nowhere else.

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

/// `utf8` as UTF-16; an invalid sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view utf8);

/// `wide` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

/// The path as the wide calls take it: with the \\?\ prefix when it is absolute and longer than
/// MAX_PATH allows, so that deep data directories open as well as short ones.
std::wstring wide_path(const std::filesystem::path& path);

/// Throws std::system_error for GetLastError(), with the message "<call> <path>" (the path as
/// UTF-8, through printable), as throw_errno does for errno.
[[noreturn]] void throw_last_error(const char* call, const std::filesystem::path& path);

}  // namespace vesk
