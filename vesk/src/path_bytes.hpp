#pragma once

// A path as the bytes that messages and event bodies show, and a path from such bytes (a command
// line's, an environment variable's). A POSIX path is bytes already: its own string, with no
// copy. A Windows path is UTF-16: its bytes are UTF-8, never the ANSI code page that a path made
// from a plain std::string assumes.

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

#ifdef _WIN32
inline std::string path_bytes(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

inline std::filesystem::path path_from_bytes(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
#else
inline const std::string& path_bytes(const std::filesystem::path& path) {
    return path.native();
}

inline std::filesystem::path path_from_bytes(std::string_view bytes) {
    return std::filesystem::path(bytes);
}
#endif

}  // namespace vesk
