/*
 * Converts text between UTF-8 and UTF-16, prepares long paths for wide Windows calls and turns
 * their failures into exceptions. Each conversion asks the API for the length first, then fills a
 * string of that size. No state is shared, but throw_last_error relies on the thread's last error
 * code.
 */
#include "windows_text.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <climits>
#include <system_error>

#include "errors.hpp"

namespace vesk {

std::wstring wide_from_utf8(std::string_view utf8) {
    // The API rejects a zero length as an error, so empty text returns early.
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    // Given an explicit length, the count includes no terminator: the three bytes of U+20AC need 1
    // unit.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
    return wide;
}

std::string utf8_from_wide(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

std::wstring wide_path(const std::filesystem::path& path) {
    // Below MAX_PATH less room for a file name that a call may add, the path goes as it is:
    // the prefix also turns off the "." and ".." and slash handling that relative paths need.
    constexpr std::size_t k_plain_limit = MAX_PATH - 12;
    std::wstring wide = path.native();
    // The limit is 260 - 12 = 248, so an absolute path of 247 units stays plain.
    if (wide.size() < k_plain_limit || !path.is_absolute() || wide.starts_with(L"\\\\?\\")) {
        return wide;
    }
    std::wstring normal = path.lexically_normal().make_preferred().native();
    if (normal.starts_with(L"\\\\")) {
        // A share's two leading backslashes are replaced: \\server\share\f becomes
        // \\?\UNC\server\share\f.
        return L"\\\\?\\UNC\\" + normal.substr(2);
    }
    return L"\\\\?\\" + normal;
}

void throw_last_error(const char* call, const std::filesystem::path& path) {
    // Read before formatting, whose own calls could overwrite the code.
    const DWORD code = GetLastError();
    throw std::system_error(static_cast<int>(code), std::system_category(),
                            fmt::format("{} {}", call, printable_path(path)));
}

}  // namespace vesk
