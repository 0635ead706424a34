#include <signal.h>
#include <string.h>

#include <vector>

#include "platform_signals.hpp"

namespace support {

std::vector<int> platform_ending_signals() {
    return {SIGPWR, SIGIO, SIGSTKFLT};
}

const char* signal_abbreviation(int sig) noexcept {
    return ::sigabbrev_np(sig);
}

const char* crash_name(std::int32_t /*code*/) noexcept {
    // A crash ends a process by a signal here; every exit code is one the program chose.
    return nullptr;
}

}  // namespace support
