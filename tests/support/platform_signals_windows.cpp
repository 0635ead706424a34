#include <signal.h>

#include <cstdint>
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

const char* crash_name(std::int32_t code) noexcept {
    // The exception codes that end a process which does not handle them.
    switch (static_cast<std::uint32_t>(code)) {
        case 0x80000003u:
            return "breakpoint";
        case 0xC0000005u:
            return "access violation";
        case 0xC0000006u:
            return "in-page error";
        case 0xC000001Du:
            return "illegal instruction";
        case 0xC000008Eu:
            return "floating-point division by zero";
        case 0xC0000094u:
            return "integer division by zero";
        case 0xC0000096u:
            return "privileged instruction";
        case 0xC00000FDu:
            return "stack overflow";
        case 0xC0000374u:
            return "heap corruption";
        case 0xC0000409u:
            return "stack buffer overrun";
        default:
            return nullptr;
    }
}

}  // namespace support
