#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "interrupt_cleanup.hpp"
#include "live_resources.hpp"

namespace support {
namespace {

constexpr std::array k_interrupts{SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : k_interrupts) {
        sigaddset(&set, sig);
    }
    return set;
}

/// Kills every live group and removes every live TempDir, then ends the process by `sig`. Keeps
/// the registry locked to the end, so no run can start a child or make a directory meanwhile.
[[noreturn]] void clean_up_and_die(int sig) {
    const live_resources::Lock held = live_resources::lock();
    for (const pid_t leader : live_resources::process_groups(held)) {
        // A group that is empty already is no error; the process ends either way.
        ::kill(-leader, SIGKILL);
    }
    for (const std::filesystem::path& dir : live_resources::temp_dirs(held)) {
        std::error_code ignored;
        // Best effort: the process is ending and nothing is left to report a failure to.
        std::filesystem::remove_all(dir, ignored);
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

void wait_for_interrupt(sigset_t set) {
    int sig = 0;
    // sigwait fails only for an invalid set; retrying covers any surprise without busy looping
    // on a valid one.
    while (::sigwait(&set, &sig) != 0) {
    }
    clean_up_and_die(sig);
}

}  // namespace

void install_interrupt_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        const sigset_t set = interrupt_set();
        if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
            throw std::system_error(rc, std::generic_category(), "cannot block interrupts");
        }
        // Detached: it lives as long as the process and never returns but by ending it.
        std::thread(wait_for_interrupt, set).detach();
    });
}

}  // namespace support
