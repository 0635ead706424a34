#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "child_process.hpp"
#include "live_resources.hpp"
#include "pidfd.hpp"

namespace support {
namespace {

/// Signals the child gets back at their default action, whatever the test process did with them
/// (an ignored SIGPIPE, for one, would otherwise be inherited across exec).
constexpr std::array k_default_signals{SIGPIPE, SIGINT,    SIGTERM, SIGHUP,  SIGQUIT,
                                       SIGCHLD, SIGALRM,   SIGUSR1, SIGUSR2, SIGXFSZ,
                                       SIGXCPU, SIGVTALRM, SIGPROF};

std::system_error spawn_error(int code, const SpawnRequest& request) {
    std::string what = "cannot start '" + request.program.string() + "'";
    if (request.working_dir) {
        what += " in '" + request.working_dir->string() + "'";
    }
    return {code, std::generic_category(), what};
}

bool contains_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

/// Owns the spawn attributes and file actions so they are destroyed on every path.
class SpawnSetup {
  public:
    explicit SpawnSetup(const SpawnRequest& request) : m_request(request) {
        if (const int rc = ::posix_spawnattr_init(&m_attr); rc != 0) {
            throw spawn_error(rc, request);
        }
        if (const int rc = ::posix_spawn_file_actions_init(&m_actions); rc != 0) {
            ::posix_spawnattr_destroy(&m_attr);
            throw spawn_error(rc, request);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attr);
    }

    void configure() {
        // Put the child in a process group of its own: a terminal's Ctrl-C does not reach it
        // directly, and the runner can kill the child together with everything it started.
        check(::posix_spawnattr_setpgroup(&m_attr, 0));
        sigset_t empty;
        sigemptyset(&empty);
        // The test process may block signals (the interrupt cleanup blocks SIGINT/SIGTERM/SIGHUP
        // in every thread); the child must not inherit that mask.
        check(::posix_spawnattr_setsigmask(&m_attr, &empty));
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int sig : k_default_signals) {
            sigaddset(&defaults, sig);
        }
        check(::posix_spawnattr_setsigdefault(&m_attr, &defaults));
        check(::posix_spawnattr_setflags(
            &m_attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

        check(::posix_spawn_file_actions_adddup2(&m_actions, m_request.stdin_fd, STDIN_FILENO));
        check(::posix_spawn_file_actions_adddup2(&m_actions, m_request.stdout_fd, STDOUT_FILENO));
        check(::posix_spawn_file_actions_adddup2(&m_actions, m_request.stderr_fd, STDERR_FILENO));
        if (m_request.working_dir) {
            check(
                ::posix_spawn_file_actions_addchdir_np(&m_actions, m_request.working_dir->c_str()));
        }
    }

    pid_t spawn() {
        std::vector<char*> argv;
        argv.reserve(m_request.args.size() + 2);
        argv.push_back(const_cast<char*>(m_request.program.c_str()));
        for (const std::string& arg : m_request.args) {
            if (contains_nul(arg)) {
                throw spawn_error(EINVAL, m_request);
            }
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        std::vector<char*> envp;
        envp.reserve(m_request.environment.size() + 1);
        for (const std::string& entry : m_request.environment) {
            if (contains_nul(entry)) {
                throw spawn_error(EINVAL, m_request);
            }
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);

        pid_t pid = -1;
        // glibc reports a failed chdir or exec in the child as the return value, so a program
        // path that names no file is an error here, not an exit code of 127.
        const int rc = ::posix_spawn(&pid, m_request.program.c_str(), &m_actions, &m_attr,
                                     argv.data(), envp.data());
        check(rc);
        return pid;
    }

  private:
    void check(int rc) const {
        if (rc != 0) {
            throw spawn_error(rc, m_request);
        }
    }

    const SpawnRequest& m_request;
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
};

ExitStatus decode_wait_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
    SpawnSetup setup(request);
    setup.configure();
    // Registered while still locked: an interrupt or an orphan sweep in another thread must
    // never see this child unregistered.
    live_resources::Lock held = live_resources::lock();
    ChildProcess child(setup.spawn(), request.program.string());
    try {
        live_resources::add_process_group(held, child.m_pid);
    } catch (...) {
        held.unlock();  // the destructor of `child` takes the lock to unregister
        throw;
    }
    held.unlock();
    // pidfd_open gives a descriptor that polls readable when the child ends, so the runner can
    // wait for the child and its pipes in one ppoll. Without it (ENOSYS before Linux 5.3, or out
    // of descriptors) the runner falls back to polling has_exited(), so no error is raised here.
    // The descriptor is close-on-exec by definition.
    child.m_pidfd = open_pidfd(child.m_pid);
    return child;
}

ChildProcess::ChildProcess(pid_t pid, std::string program) noexcept
    : m_pid(pid), m_program(std::move(program)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_program(std::move(other.m_program)) {}

ChildProcess::~ChildProcess() {
    if (m_pid < 0) {
        return;
    }
    kill();
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any other failure (ECHILD: someone else reaped it) leaves nothing for us to clean up.
    live_resources::remove_process_group(m_pid);
}

bool ChildProcess::has_exited() const {
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        // WNOWAIT leaves the child a zombie: its id, and so its group's id, stays reserved.
        if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid != 0;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot wait for '" + m_program + "'");
        }
    }
}

void ChildProcess::kill() const noexcept {
    if (m_pid > 0) {
        // ESRCH means the child has ended or the group is empty already; there is nothing else
        // kill can report here that we could act on.
        ::kill(m_pid, SIGKILL);
        ::kill(-m_pid, SIGKILL);
    }
}

ExitStatus ChildProcess::reap() {
    int status = 0;
    rusage usage{};
    for (;;) {
        if (::wait4(m_pid, &status, 0, &usage) == m_pid) {
            break;
        }
        if (errno != EINTR) {
            const int error = errno;
            // The child is beyond our reach now; do not let the destructor wait for it again.
            live_resources::remove_process_group(std::exchange(m_pid, -1));
            throw std::system_error(error, std::generic_category(),
                                    "cannot wait for '" + m_program + "'");
        }
    }
    // Unregistered only now that it is reaped: until then its id is still our child's.
    live_resources::remove_process_group(std::exchange(m_pid, -1));
    m_pidfd.reset();
    ExitStatus result = decode_wait_status(status);
    if (usage.ru_maxrss > 0) {
        result.peak_memory_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB
    }
    return result;
}

}  // namespace support
