#include "command_line.hpp"

namespace support {

std::string quoted_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows them: then each one is doubled,
        // and the quote gets one of its own.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    // Before the closing quote the trailing backslashes are doubled, or they would escape it.
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& args) {
    if (program.find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string line = "\"" + std::string(program) + "\"";
    for (const std::string& arg : args) {
        line += ' ';
        line += quoted_argument(arg);
    }
    return line;
}

}  // namespace support
