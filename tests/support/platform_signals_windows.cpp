#include <signal.h>

#include <vector>

#include "platform_signals.hpp"

namespace support {

std::vector<int> platform_ending_signals() {
    // Ctrl+Break, the console's second interrupt; the C runtime reports it as SIGBREAK.
    return {SIGBREAK};
}

const char* signal_abbreviation(int sig) noexcept {
    // The C runtime's signals: the only ones a Windows program has.
    switch (sig) {
        case SIGINT:
            return "INT";
        case SIGILL:
            return "ILL";
        case SIGFPE:
            return "FPE";
        case SIGSEGV:
            return "SEGV";
        case SIGTERM:
            return "TERM";
        case SIGBREAK:
            return "BREAK";
        case SIGABRT:
            return "ABRT";
        default:
            return nullptr;
    }
}

}  // namespace support
