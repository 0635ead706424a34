#include "child_statuses.hpp"

namespace support {

void keep_child_statuses() {
    // Nothing to give back: Windows has no SIGCHLD, and a child's exit code stays readable
    // through its process handle, which the runner holds until it has read it.
}

}  // namespace support
