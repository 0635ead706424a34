#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <signal.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "interrupt_cleanup.hpp"
#include "live_jobs_windows.hpp"
#include "platform_signals.hpp"

namespace support {
namespace {

/// The console's interrupts as the C runtime names them: Ctrl+C, and the platform's own.
std::vector<int> build_clean_up_signals() {
    std::vector<int> signals{SIGINT};
    const std::vector<int> platform = platform_ending_signals();
    signals.insert(signals.end(), platform.begin(), platform.end());
    return signals;
}

/// Runs on a thread the system starts for each console event (Ctrl+C, Ctrl+Break, the console
/// closing, the user logging off, shutdown): ends every live job, so the child of every run and
/// everything it started, and keeps the registry locked to the end so that no run starts another
/// child; then lets the next handler, the system's, end the process as it would have without
/// this.
BOOL WINAPI clean_up_and_pass_on(DWORD /*event*/) {
    live_jobs::Lock held = live_jobs::lock();
    for (HANDLE job : live_jobs::all(held)) {
        // Fails only for a job with no process left: nothing to end then.
        static_cast<void>(::TerminateJobObject(job, 1));
    }
    // Never unlocked: the process is about to end, and no run may start a child before it does.
    static_cast<void>(held.release());
    return FALSE;
}

}  // namespace

std::span<const int> clean_up_signals() {
    static const std::vector<int> signals = build_clean_up_signals();
    return signals;
}

std::string signal_name(int sig) {
    const char* abbreviation = signal_abbreviation(sig);
    return abbreviation != nullptr ? abbreviation : "SIG" + std::to_string(sig);
}

void install_interrupt_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!::SetConsoleCtrlHandler(clean_up_and_pass_on, TRUE)) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    "cannot install the interrupt clean-up");
        }
    });
}

}  // namespace support
