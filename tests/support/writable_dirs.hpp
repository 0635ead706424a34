#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace support {

/// The environment variable that names directories a confined product may write beneath besides
/// its sandbox, e.g. the object directories where a coverage build writes its .gcda files.
inline constexpr std::string_view k_writable_dirs_variable = "FILE_DROP_SUITE_WRITABLE_DIRS";

/// The directories of FILE_DROP_SUITE_WRITABLE_DIRS, read once: a list of absolute paths separated
/// by colons (by semicolons on Windows, whose paths hold colons), empty entries ignored, none when
/// unset. Throws what parse_writable_dirs throws.
[[nodiscard]] std::vector<std::filesystem::path> extra_writable_dirs();

/// The directories of one such list. A relative entry is refused with
/// std::system_error (std::errc::invalid_argument) whose text names the variable and the entry:
/// it would count from whichever directory the product happens to start in.
[[nodiscard]] std::vector<std::filesystem::path> parse_writable_dirs(std::string_view list);

}  // namespace support
