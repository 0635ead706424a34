#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt_cleanup.hpp"
#include "live_resources.hpp"
#include "pids_cgroup.hpp"
#include "platform_signals.hpp"
#include "subreaper.hpp"
#include "temp_dir.hpp"

namespace support {
namespace {

/// Every signal whose default action ends the process and that a program may catch, but the four
/// that report a fault of the thread itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL): a handler could
/// not clean up in a process in that state. The platform adds signals of its own. The real-time
/// signals are counted at run time, since the C library keeps the lowest ones for itself
/// (SIGRTMIN is above them).
std::vector<int> build_clean_up_signals() {
    std::vector<int> signals{SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,   SIGPIPE, SIGUSR1, SIGUSR2,
                             SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,  SIGTRAP};
    const std::vector<int> platform = platform_ending_signals();
    signals.insert(signals.end(), platform.begin(), platform.end());
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        signals.push_back(sig);
    }
    return signals;
}

const std::vector<int>& k_clean_up_signals() {
    static const std::vector<int> signals = build_clean_up_signals();
    return signals;
}

/// Signals the kernel sends to the thread whose write caused them; a thread that blocks them would
/// keep them pending for ever instead of letting them reach the waiting thread.
bool comes_to_the_causing_thread(int sig) {
    return sig == SIGPIPE || sig == SIGXFSZ;
}

/// The thread that waits for the signals, for the handlers that pass signals on to it.
std::atomic<pthread_t> g_waiter{};
std::atomic<bool> g_waiter_ready{false};

bool ignored_now(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

/// Kills every live namespace and group, every other child, removes every run's pids cgroup and
/// every live TempDir, then ends the process by `sig`. Keeps the registry locked to the end, so
/// no run can start a child or make a directory meanwhile; no wait of the clean-up blocks (a
/// cgroup still holding what was killed is tried again for a bounded second), so holding it
/// cannot hang.
[[noreturn]] void clean_up_and_die(int sig) {
    const live_resources::Lock held = live_resources::lock();
    for (const pid_t init : live_resources::namespace_inits(held)) {
        // The end of an init ends everything in its namespace.
        ::kill(init, SIGKILL);
    }
    for (const pid_t leader : live_resources::process_groups(held)) {
        // A group that is empty already is no error; the process ends either way.
        ::kill(leader, SIGKILL);
        ::kill(-leader, SIGKILL);
    }
    kill_every_child(held);
    for (const std::filesystem::path& cgroup : live_resources::pids_cgroups(held)) {
        end_pids_cgroup(cgroup);
    }
    for (const auto& [dir, pinned] : live_resources::temp_dirs(held)) {
        remove_and_report(pinned, dir);
    }
    // End the way an interrupted program does, so our parent sees death by this signal.
    ::signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(sig);
    // Not reached for these signals, whose default action ends the process.
    ::_exit(128 + sig);
}

void wait_for_signal(sigset_t set) {
    int sig = 0;
    // sigwait fails only for an invalid set; retrying covers any surprise without busy looping
    // on a valid one.
    while (::sigwait(&set, &sig) != 0) {
    }
    clean_up_and_die(sig);
}

/// Runs in the thread that caused SIGPIPE or SIGXFSZ: hands the signal to the waiting thread.
/// pthread_kill is async-signal-safe. Until that thread runs, the write just fails with EPIPE or
/// EFBIG, as it would with the signal ignored.
void pass_on(int sig) {
    if (g_waiter_ready) {
        ::pthread_kill(g_waiter.load(), sig);
    }
}

}  // namespace

std::span<const int> clean_up_signals() {
    return k_clean_up_signals();
}

std::string signal_name(int sig) {
    if (sig == SIGRTMAX) {
        return "RTMAX";
    }
    if (sig >= SIGRTMIN && sig < SIGRTMAX) {
        return sig == SIGRTMIN ? "RTMIN" : "RTMIN_" + std::to_string(sig - SIGRTMIN);
    }
    const char* abbreviation = signal_abbreviation(sig);
    return abbreviation != nullptr ? abbreviation : "SIG" + std::to_string(sig);
}

void install_interrupt_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t waited;    // every signal the waiting thread takes
        sigset_t to_block;  // the ones every other thread blocks
        sigemptyset(&waited);
        sigemptyset(&to_block);
        for (const int sig : k_clean_up_signals()) {
            if (ignored_now(sig)) {
                continue;  // ignored by whoever started us (nohup): it stays so
            }
            sigaddset(&waited, sig);
            if (!comes_to_the_causing_thread(sig)) {
                sigaddset(&to_block, sig);
            }
        }
        sigset_t callers;  // given back when the waiting thread cannot start
        if (const int rc = ::pthread_sigmask(SIG_BLOCK, &to_block, &callers); rc != 0) {
            throw std::system_error(rc, std::generic_category(), "cannot block signals");
        }
        // The waiting thread starts with every waited signal blocked (a thread inherits its
        // creator's mask), so a signal passed on to it can only ever reach its sigwait. It is
        // started before the handlers exist, so that they always have a thread to pass to.
        sigset_t before;
        if (const int rc = ::pthread_sigmask(SIG_BLOCK, &waited, &before); rc != 0) {
            throw std::system_error(rc, std::generic_category(), "cannot block signals");
        }
        std::thread waiter;
        try {
            waiter = std::thread(wait_for_signal, waited);
        } catch (const std::system_error& error) {
            // Without the thread nothing takes the signals: none may stay blocked.
            ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
            throw std::system_error(error.code(), "cannot start the interrupt clean-up thread");
        }
        g_waiter = waiter.native_handle();
        g_waiter_ready = true;
        // Detached: it lives as long as the process and never returns but by ending it.
        waiter.detach();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        for (const int sig : k_clean_up_signals()) {
            if (!comes_to_the_causing_thread(sig) || !sigismember(&waited, sig)) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = pass_on;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            if (::sigaction(sig, &action, nullptr) != 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot install a signal handler");
            }
        }
    });
}

}  // namespace support
