#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "host_pid.hpp"
#include "interrupt_cleanup.hpp"
#include "pids_cgroup.hpp"
#include "process_bound.hpp"
#include "product_exec.hpp"
#include "spawn_error.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

bool contains_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

/// Lowers the soft and hard file-size limits to `bytes` (a lower limit already in force stays), so
/// that the product cannot raise them again without privileges. Async-signal-safe.
int cap_file_size(std::uint64_t bytes) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return errno;
    }
    const rlim_t cap = static_cast<rlim_t>(bytes);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap) {
        limit.rlim_max = cap;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
    }
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : errno;
}

/// Makes `from` the descriptor `to`, without close-on-exec.
int move_to(int from, int to) noexcept {
    if (from == to) {
        const int flags = ::fcntl(from, F_GETFD);
        return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0 ? 0 : errno;
    }
    while (::dup2(from, to) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

/// A session of its own, so no controlling terminal: nothing the product does reaches the
/// person's terminal (no TIOCSTI, no /dev/tty), and a terminal's Ctrl-C does not reach it
/// directly. It leads a new process group too, which the fallback runner kills at the end.
int leave_the_terminal() noexcept {
    return ::setsid() < 0 ? errno : 0;
}

/// The default action for every signal in `defaults`, and an empty signal mask: the suite blocks
/// the signals it waits for in every thread, which the product must not inherit.
int reset_signals(const std::vector<int>& defaults) noexcept {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (const int sig : defaults) {
        // Only an invalid signal number fails, and every one here is valid.
        ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    return ::sigprocmask(SIG_SETMASK, &empty, nullptr) == 0 ? 0 : errno;
}

/// The product and everything it starts are the first the out-of-memory killer takes, before
/// the suite or anything else of the user's: raising the score needs no privilege, and children
/// inherit it. A system without /proc (a bare chroot) has no score to raise.
int volunteer_for_the_oom_killer() noexcept {
    const int file = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    const char score[] = "1000";
    const ssize_t wrote = ::write(file, score, sizeof score - 1);
    const int error = wrote == static_cast<ssize_t>(sizeof score - 1) ? 0 : (wrote < 0 ? errno : EIO);
    ::close(file);
    return error;
}

/// A session keyring of its own, so the product reaches no key of the user's session. ENOSYS
/// (no keys in this kernel) and EPERM (a container's seccomp profile refusing keyctl) leave it
/// without one, and it can reach no other either.
int own_keyring() noexcept {
    constexpr long join_session_keyring = 1;  // KEYCTL_JOIN_SESSION_KEYRING
    if (::syscall(SYS_keyctl, join_session_keyring, nullptr) < 0 && errno != ENOSYS &&
        errno != EPERM) {
        return errno;
    }
    return 0;
}

/// Brings up the loopback of the product's network namespace, its only interface: a product may
/// talk to itself over 127.0.0.1, never to a server outside.
int bring_up_loopback() noexcept {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return errno;
    }
    ifreq request{};
    request.ifr_name[0] = 'l';
    request.ifr_name[1] = 'o';
    int error = 0;
    if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
        error = errno;
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) {
            error = errno;
        }
    }
    ::close(sock);
    return error;
}

/// Gives up every capability: the bounding set first, so that no exec, not even of a file with
/// capabilities or by uid 0, gives one back; then the ambient, inheritable, permitted and
/// effective sets; and no new privileges, so a set-user-ID program gains nothing either.
int drop_every_capability() noexcept {
    for (unsigned long cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0UL, 0UL, 0UL) == 0) {
            continue;
        }
        // EINVAL: past the kernel's last capability, so the whole set is gone. EPERM: no
        // CAP_SETPCAP (an ordinary user, or root already without it): the set stays, but with
        // nothing permitted and no new privileges, no exec can take anything from it.
        if (errno == EINVAL || errno == EPERM) {
            break;
        }
        return errno;
    }
    // EINVAL before Linux 4.3, which had no ambient set to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL) != 0 && errno != EINVAL) {
        return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, data) != 0) {
        return errno;
    }
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0 ? 0 : errno;
}

/// Places the three streams as 0, 1 and 2. Each source first goes above 2, so that placing one
/// never overwrites another's source (a suite started with its own standard streams closed gets
/// pipes at 0, 1 or 2).
int place_streams(int stdin_fd, int stdout_fd, int stderr_fd) noexcept {
    int streams[3] = {stdin_fd, stdout_fd, stderr_fd};
    for (int& fd : streams) {
        if (fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
            return errno;
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (const int error = move_to(streams[target], target); error != 0) {
            return error;
        }
    }
    return 0;
}

/// Every descriptor above the three streams goes with the exec, whatever the suite inherited
/// (a descriptor its caller left open, CTest's log, a make jobserver's pipe): the report pipe
/// and the rule set stay open until then, as the steps before need them. Without close_range
/// (before Linux 5.11), each descriptor up to the limit is marked on its own.
int keep_only_the_streams() noexcept {
    constexpr unsigned close_range_cloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
    if (::syscall(SYS_close_range, 3U, ~0U, close_range_cloexec) == 0) {
        return 0;
    }
    if (errno != ENOSYS && errno != EINVAL) {
        return errno;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        // EBADF: no descriptor there, nothing to mark.
        if (flags >= 0) {
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return 0;
}

[[noreturn]] void fail(int report_fd, int error) noexcept {
    send_report(report_fd, ChildReport::error, error);
    ::_exit(127);
}

}  // namespace

void send_report(int fd, ChildReport::Kind kind, std::int32_t value) noexcept {
    const ChildReport report{kind, value};
    // A short or failed write leaves the parent with less to go by; it still sees the pipe's
    // end and the child's status, so there is nothing better to do here.
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

ExecPlan::ExecPlan(const SpawnRequest& request) : m_request(request) {
    m_argv.reserve(request.args.size() + 2);
    m_argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const std::string& arg : request.args) {
        if (contains_nul(arg)) {
            throw spawn_error(EINVAL, request.program, request.working_dir);
        }
        m_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    m_argv.push_back(nullptr);
    m_envp.reserve(request.environment.size() + 1);
    for (const std::string& entry : request.environment) {
        if (contains_nul(entry)) {
            throw spawn_error(EINVAL, request.program, request.working_dir);
        }
        m_envp.push_back(const_cast<char*>(entry.c_str()));
    }
    m_envp.push_back(nullptr);
    // Every signal the suite catches or blocks, and SIGCHLD, which a test process may ignore
    // (an ignored signal stays ignored across exec).
    const std::span<const int> caught = clean_up_signals();
    m_default_signals.assign(caught.begin(), caught.end());
    m_default_signals.push_back(SIGCHLD);
    if (!request.writable_dirs.empty()) {
        m_host_view.emplace(request.writable_dirs);
    }
}

void ExecPlan::exec(int report_fd, const Isolation& isolation) const noexcept {
    if (report_fd < 3) {
        // Out of the way of the standard streams placed below; close-on-exec, as it was. With no
        // descriptor left for the copy, the original still takes the error to the parent: going
        // on without one, a failing exec would look like a product that exited 127.
        const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            fail(report_fd, errno);
        }
        report_fd = moved;
    }
    // Before any later step can fail, so that the parent learns whom it started; and before the
    // view of the host replaces /proc, where the id is read as the runner sees it.
    send_report(report_fd, ChildReport::product_pid, host_pid());
    const auto step = [report_fd](int error) {
        if (error != 0) {
            fail(report_fd, error);
        }
    };
    // Before the first process it could start: its whole tree counts against the bound.
    if (m_request.pids_cgroup_procs >= 0) {
        step(enter_pids_cgroup(m_request.pids_cgroup_procs));
    }
    step(leave_the_terminal());
    step(reset_signals(m_default_signals));
    step(volunteer_for_the_oom_killer());
    if (isolation.pid_namespace()) {
        step(own_keyring());
    }
    if (m_host_view && isolation.host_view) {
        HostViewStep failed = HostViewStep::none;
        step(m_host_view->enter(isolation.own_proc, failed));
    }
    if (isolation.network) {
        step(bring_up_loopback());
    }
    // Last of what needs a capability, first of what must be checked as the user's own.
    if (isolation.drop_capabilities) {
        step(drop_every_capability());
    }
    step(place_streams(m_request.stdin_fd, m_request.stdout_fd, m_request.stderr_fd));
    step(keep_only_the_streams());
    if (m_request.working_dir && ::chdir(m_request.working_dir->c_str()) != 0) {
        fail(report_fd, errno);
    }
    if (m_request.confinement != nullptr) {
        step(m_request.confinement->restrict_self());
    }
    if (m_request.file_size_limit != 0) {
        step(cap_file_size(m_request.file_size_limit));
    }
    // After the view of the host, whose /proc of the namespace's own shows the tasks the
    // kernel counts there.
    if (m_request.process_headroom != 0) {
        step(bound_processes(m_request.process_headroom));
    }
    ::execve(m_request.program.c_str(), m_argv.data(), m_envp.data());
    fail(report_fd, errno);
}

}  // namespace support
