#pragma once

// UTF-8 to UTF-16 and back, at the Windows API boundary only: the layer's texts and paths are
// UTF-8 everywhere else.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace support {

/// `text` (UTF-8) as UTF-16. Throws std::system_error for bytes that are not UTF-8.
inline std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int wide =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide <= 0) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "not UTF-8: '" + std::string(text) + "'");
    }
    std::wstring result(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, result.data(), wide);
    return result;
}

/// `text` (UTF-16) as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    if (bytes > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), bytes, nullptr,
                              nullptr);
    }
    return result;
}

/// The error of the last failed Windows call, as std::system_error with `what`.
[[nodiscard]] inline std::system_error last_windows_error(const std::string& what) {
    return {static_cast<int>(::GetLastError()), std::system_category(), what};
}

}  // namespace support
