#include <fcntl.h>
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
#include "product_exec.hpp"
#include "spawn_error.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

bool contains_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

/// Gives up every capability of the calling thread, as the raw system call (no allocation).
int drop_every_capability() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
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
            throw spawn_error(EINVAL, request);
        }
        m_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    m_argv.push_back(nullptr);
    m_envp.reserve(request.environment.size() + 1);
    for (const std::string& entry : request.environment) {
        if (contains_nul(entry)) {
            throw spawn_error(EINVAL, request);
        }
        m_envp.push_back(const_cast<char*>(entry.c_str()));
    }
    m_envp.push_back(nullptr);
    // Every signal the suite catches or blocks, and SIGCHLD, which a test process may ignore
    // (an ignored signal stays ignored across exec).
    const std::span<const int> caught = clean_up_signals();
    m_default_signals.assign(caught.begin(), caught.end());
    m_default_signals.push_back(SIGCHLD);
}

void ExecPlan::exec(int report_fd, bool drop_capabilities) const noexcept {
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
    // Before any later step can fail, so that the parent learns whom it started.
    send_report(report_fd, ChildReport::product_pid, host_pid());
    // A process group of its own: a terminal's Ctrl-C does not reach it directly, and the
    // fallback runner can kill the product together with everything it started.
    if (::setpgid(0, 0) != 0) {
        fail(report_fd, errno);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (const int sig : m_default_signals) {
        // Only an invalid signal number fails, and every one here is valid.
        ::sigaction(sig, &default_action, nullptr);
    }
    // The suite blocks the signals it waits for in every thread; the product must not inherit
    // that mask.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (drop_capabilities) {
        if (const int error = drop_every_capability(); error != 0) {
            fail(report_fd, error);
        }
    }
    // Each stream's source first goes above 2, so that placing one never overwrites another's
    // source (a suite started with its own standard streams closed gets pipes at 0, 1 or 2).
    int streams[3] = {m_request.stdin_fd, m_request.stdout_fd, m_request.stderr_fd};
    for (int& fd : streams) {
        if (fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
            fail(report_fd, errno);
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (const int error = move_to(streams[target], target); error != 0) {
            fail(report_fd, error);
        }
    }
    if (m_request.working_dir && ::chdir(m_request.working_dir->c_str()) != 0) {
        fail(report_fd, errno);
    }
    if (m_request.confinement != nullptr) {
        if (const int error = m_request.confinement->restrict_self(); error != 0) {
            fail(report_fd, error);
        }
    }
    if (m_request.file_size_limit != 0) {
        if (const int error = cap_file_size(m_request.file_size_limit); error != 0) {
            fail(report_fd, error);
        }
    }
    ::execve(m_request.program.c_str(), m_argv.data(), m_envp.data());
    fail(report_fd, errno);
}

}  // namespace support
