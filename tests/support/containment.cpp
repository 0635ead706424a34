#include "containment.hpp"

#include <cstdlib>
#include <string>

#include "pid_namespace.hpp"
#include "write_confinement.hpp"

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

bool pid_namespaces_available() noexcept {
    // Probed at the first run, before any product starts; what the kernel allows does not change
    // under the suite.
    static const bool available = !containment_switched_off("namespaces") && probe_pid_namespace();
    return available;
}

std::string containment_summary() {
    std::string summary;
    if (pid_namespaces_available()) {
        summary = pid_namespace_needs_user_namespace()
                      ? "products run in PID namespaces of their own (with user namespaces)"
                      : "products run in PID namespaces of their own";
    } else {
        summary = containment_switched_off("namespaces")
                      ? "products run in process groups of their own (PID namespaces switched off)"
                      : "products run in process groups of their own (no PID namespaces here)";
    }
    if (const int abi = landlock_abi(); abi > 0) {
        // Named, so that a reader knows what a product could still reach on this kernel.
        const std::string open = landlock_open_channels(abi);
        summary += "; writes are confined to the sandbox (Landlock ABI " + std::to_string(abi) +
                   (open.empty() ? "; so are TCP, device ioctls, signals and Unix sockets)"
                                 : "; not confined by Landlock: " + open + ")");
    } else {
        summary += containment_switched_off("landlock")
                       ? "; writes are not confined (Landlock switched off)"
                       : "; writes are not confined (no Landlock here)";
    }
    return summary;
}

}  // namespace support
