#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "interrupt_cleanup_windows.hpp"

#include <signal.h>
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "interrupt_cleanup.hpp"
#include "live_jobs_windows.hpp"
#include "live_resources.hpp"
#include "platform_signals.hpp"
#include "temp_dir.hpp"

namespace support {
namespace {

/// The console's interrupts as the C runtime names them: Ctrl+C, and the platform's own.
std::vector<int> build_clean_up_signals() {
    std::vector<int> signals{SIGINT};
    const std::vector<int> platform = platform_ending_signals();
    signals.insert(signals.end(), platform.begin(), platform.end());
    return signals;
}

/// How long the clean-up waits for the processes of one ended job to be gone.
constexpr std::chrono::milliseconds k_job_end_bound{2000};
constexpr std::chrono::milliseconds k_job_end_poll{5};

/// Waits, within k_job_end_bound, until `job` has no active process. Asked again and again: the
/// job's completion port belongs to its run, whose thread may be waiting on it.
void wait_until_ended(HANDLE job) {
    const auto until = std::chrono::steady_clock::now() + k_job_end_bound;
    for (;;) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts{};
        const bool asked = ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                                       &counts, sizeof counts, nullptr);
        // A job that cannot be asked is given up on as one that did not end: the removal below
        // then names what it could not remove.
        if (!asked || counts.ActiveProcesses == 0 || std::chrono::steady_clock::now() >= until) {
            return;
        }
        ::Sleep(static_cast<DWORD>(k_job_end_poll.count()));
    }
}

}  // namespace

/// Runs on a thread the system starts for each console event (Ctrl+C, Ctrl+Break, the console
/// closing, the user logging off, shutdown): ends every live job, so the child of every run and
/// everything it started, removes every live TempDir, and keeps both registries locked to the end
/// so that no run starts another child and no directory is made; then lets the next handler, the
/// system's, end the process as it would have without this.
BOOL WINAPI clean_up_and_pass_on(DWORD /*event*/) {
    live_jobs::Lock held = live_jobs::lock();
    const std::vector<HANDLE> jobs = live_jobs::all(held);
    for (HANDLE job : jobs) {
        // Fails only for a job with no process left: nothing to end then.
        static_cast<void>(::TerminateJobObject(job, 1));
    }
    // A file still open in a process of a job could not be deleted: the jobs end first.
    for (HANDLE job : jobs) {
        wait_until_ended(job);
    }
    live_resources::Lock dirs = live_resources::lock();
    for (const auto& [dir, pinned] : live_resources::temp_dirs(dirs)) {
        remove_and_report(pinned, dir);
    }
    // Never unlocked: the process is about to end, and no run may start a child nor make a
    // directory before it does.
    static_cast<void>(held.release());
    static_cast<void>(dirs.release());
    return FALSE;
}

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
