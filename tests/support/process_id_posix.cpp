/*
 * Gives the caller's id from getpid, which never fails, so never k_unknown_process.
 */
#include <unistd.h>

#include "process_id.hpp"

namespace support {

ProcessId current_process_id() noexcept {
    return ::getpid();
}

}  // namespace support
