#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

/// `arg` written so that a command-line parser with CommandLineToArgvW's rules reads it back
/// as one argument, unchanged: as it stands when it has no blank and no double quote and is not
/// empty, else in double quotes, with each double quote and the backslashes before it (or
/// before the closing quote) escaped by backslashes.
[[nodiscard]] std::string quoted_argument(std::string_view arg);

/// The whole command line of a child on Windows: the program in double quotes (the parser reads
/// the first word up to the next quote, escapes and all), then each argument quoted as
/// quoted_argument() does, separated by single spaces. None when the program holds a double
/// quote, which no command line can carry in its first word.
[[nodiscard]] std::optional<std::string> windows_command_line(std::string_view program,
                                                              const std::vector<std::string>& args);

}  // namespace support
