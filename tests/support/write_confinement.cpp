// The setting for directories a confined product may write beneath besides its sandbox.
#include "path_text.hpp"
#include "writable_dirs.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace support {
namespace {

/// What separates the entries of the list: PATH's own separator, since Windows paths hold colons.
constexpr char k_separator = std::filesystem::path::preferred_separator == '\\' ? ';' : ':';

}  // namespace

std::vector<std::filesystem::path> parse_writable_dirs(std::string_view list) {
    std::vector<std::filesystem::path> dirs;
    for (;;) {
        const std::size_t colon = list.find(k_separator);
        const std::string_view entry = list.substr(0, colon);
        // An empty entry (a leading, doubled or trailing colon) names nothing: skip it, as PATH
        // lists are often joined with a stray colon.
        if (!entry.empty()) {
            std::filesystem::path dir = path_of_text(entry);
            if (!dir.is_absolute()) {
                throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                        std::string(k_writable_dirs_variable) + ": '" +
                                            std::string(entry) + "' is not an absolute path");
            }
            dirs.push_back(std::move(dir));
        }
        if (colon == std::string_view::npos) {
            return dirs;
        }
        list.remove_prefix(colon + 1);
    }
}

std::vector<std::filesystem::path> extra_writable_dirs() {
    // Read once, at the first question: the environment never changes under the suite. Parsed at
    // each question, so a refused setting is refused every time, not only at the first.
    static const std::string list = [] {
        const char* value = std::getenv(std::string(k_writable_dirs_variable).c_str());
        return std::string(value != nullptr ? value : "");
    }();
    return parse_writable_dirs(list);
}

}  // namespace support
