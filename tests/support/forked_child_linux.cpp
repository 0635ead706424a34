// A child that runs a function of this process. Linux-only: PR_SET_PDEATHSIG ends it together
// with the thread that started it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "forked_child.hpp"
#include "interrupt_cleanup.hpp"
#include "live_resources.hpp"
#include "wait_status_linux.hpp"

namespace support {
namespace {

/// What the child exits with when `work` threw, as sysexits.h's EX_SOFTWARE.
constexpr int k_work_threw = 70;
/// What the child exits with when its parent had already ended before it could ask to follow it.
constexpr int k_orphaned = 71;

/// The start of the child's life, before `work`.
void become_child(pid_t parent) noexcept {
    // Also done by the parent (whichever runs first), so the group exists before either goes on.
    ::setpgid(0, 0);
    // Results ignored: neither call can fail for these arguments.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(k_orphaned);  // the parent ended before the request took effect
    }
    for (const int sig : clean_up_signals()) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace

ForkedChild ForkedChild::start(const std::function<int()>& work) {
    const pid_t parent = ::getpid();
    // Forked and registered under the lock: an interrupt or an orphan sweep in another thread
    // never sees the child unregistered.
    live_resources::Lock held = live_resources::lock();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot fork a child");
    }
    if (pid == 0) {
        become_child(parent);
        int result = k_work_threw;
        try {
            result = work();
        } catch (...) {
            // Nothing to report it to: the exit code tells the parent.
        }
        ::_exit(result);
    }
    // EACCES or ESRCH only when the child got there first, or has ended already.
    ::setpgid(pid, pid);
    ForkedChild child(pid);
    try {
        live_resources::add_process_group(held, pid);
    } catch (...) {
        held.unlock();  // the destructor of `child` takes the lock to unregister
        throw;
    }
    return child;
}

ForkedChild::ForkedChild(ForkedChild&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}

ForkedChild::~ForkedChild() {
    if (m_pid < 0) {
        return;
    }
    kill();
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Any other failure (ECHILD: someone else reaped it) leaves nothing for us to clean up.
    live_resources::remove_process_group(m_pid);
}

void ForkedChild::kill() const noexcept {
    if (m_pid > 0) {
        // ESRCH: the child has ended already, or its group is empty; nothing is left to stop.
        ::kill(m_pid, SIGKILL);
        ::kill(-m_pid, SIGKILL);
    }
}

ExitStatus ForkedChild::reap() {
    int status = 0;
    rusage usage{};
    while (::wait4(m_pid, &status, 0, &usage) != m_pid) {
        if (errno != EINTR) {
            const int error = errno;
            // Beyond our reach now; the destructor must not wait for it again.
            live_resources::remove_process_group(std::exchange(m_pid, -1));
            throw std::system_error(error, std::generic_category(), "cannot wait for a child");
        }
    }
    // Unregistered only now that it is reaped: until then its id is still our child's.
    live_resources::remove_process_group(std::exchange(m_pid, -1));
    return decode_wait_status(status, usage);
}

}  // namespace support
