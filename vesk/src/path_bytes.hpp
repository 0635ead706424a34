#pragma once

// A path as the bytes that messages and event bodies show. A POSIX path is bytes already: its own
// string, with no copy. A Windows path is UTF-16: shown as UTF-8.

#include <filesystem>
#include <string>

namespace vesk {

#ifdef _WIN32
inline std::string path_bytes(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}
#else
inline const std::string& path_bytes(const std::filesystem::path& path) {
    return path.native();
}
#endif

}  // namespace vesk
