#include <signal.h>

#include <cerrno>
#include <system_error>

#include "child_statuses.hpp"

namespace support {

void keep_child_statuses() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read SIGCHLD's action");
    }
    // SA_NOCLDWAIT, which does the same, never comes in: exec clears every action's flags.
    if (current.sa_handler != SIG_IGN) {
        return;
    }
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    if (::sigaction(SIGCHLD, &by_default, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot take SIGCHLD back from the ignored state it came in");
    }
}

}  // namespace support
