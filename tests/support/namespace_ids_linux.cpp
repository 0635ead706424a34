#include <fstream>
#include <sstream>
#include <string>

#include "namespace_ids.hpp"

namespace support {

std::vector<pid_t> namespace_ids(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::vector<pid_t> ids;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream values(line.substr(6));
            for (pid_t id = 0; values >> id;) {
                ids.push_back(id);
            }
            break;
        }
    }
    return ids;
}

std::optional<pid_t> id_at_depth(const std::vector<pid_t>& ids, std::size_t depth) noexcept {
    // The status of a process being reaped is still readable for a moment, its ids already
    // gone: "NSpid: 0 0 0", or the deeper ones 0 only. Such a process is no one's to signal.
    if (depth == 0 || ids.size() < depth || ids[depth - 1] <= 0) {
        return std::nullopt;
    }
    return ids[depth - 1];
}

}  // namespace support
