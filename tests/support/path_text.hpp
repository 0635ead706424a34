#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

/// `path` as UTF-8 text, on every platform: path::string() is UTF-8 with libstdc++ everywhere,
/// but the ANSI code page's bytes with other standard libraries on Windows, which the runner,
/// reading texts as UTF-8, would misread.
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

/// The path that UTF-8 `text` names, on every platform (the inverse of path_text()).
[[nodiscard]] inline std::filesystem::path path_of_text(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace support
