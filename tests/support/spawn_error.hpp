#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace support {

/// The error for a child that cannot be started: "cannot start '<program>'", with " in '<dir>'"
/// when the child was to run in a working directory of its own, and the text of `code`.
inline std::system_error spawn_error(std::error_code code, const std::filesystem::path& program,
                                     const std::optional<std::filesystem::path>& working_dir) {
    std::string what = "cannot start '" + program.string() + "'";
    if (working_dir) {
        what += " in '" + working_dir->string() + "'";
    }
    return {code, what};
}

/// The same for an errno value.
inline std::system_error spawn_error(int error, const std::filesystem::path& program,
                                     const std::optional<std::filesystem::path>& working_dir) {
    return spawn_error(std::error_code(error, std::generic_category()), program, working_dir);
}

}  // namespace support
