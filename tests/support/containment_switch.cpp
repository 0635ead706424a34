#include <cstdlib>
#include <string>
#include <string_view>

#include "containment.hpp"

namespace support {

bool containment_switched_off(std::string_view kind) noexcept {
    // Read once, at the first question, before any case runs: the environment never changes
    // under the suite.
    static const std::string list = [] {
        const char* value = std::getenv("FILE_DROP_SUITE_CONTAINMENT_OFF");
        return std::string(value != nullptr ? value : "");
    }();
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == kind) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace support
