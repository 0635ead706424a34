#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "child_process.hpp"
#include "containment.hpp"
#include "live_resources.hpp"
#include "namespace_init.hpp"
#include "pid_namespace.hpp"
#include "pidfd.hpp"
#include "product_exec.hpp"
#include "spawn_error.hpp"
#include "wait_status_linux.hpp"

namespace support {
namespace {

/// Reads exactly `size` bytes, or fewer at the end of the pipe. Throws std::system_error.
std::size_t read_fully(int fd, void* data, std::size_t size, const std::string& program) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "cannot wait for '" + program + "'");
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

/// What the child said on its report pipe before its exec closed it: its process id, and the
/// errno of the step that failed, if one did.
struct Reports {
    pid_t pid = -1;
    int error = 0;
};

Reports read_reports(int fd, const std::string& program) {
    Reports reports;
    ChildReport report{};
    while (read_fully(fd, &report, sizeof report, program) == sizeof report) {
        if (report.kind == ChildReport::product_pid) {
            reports.pid = report.value;
        } else if (report.kind == ChildReport::error) {
            reports.error = report.value;
        }
    }
    return reports;
}

/// Waits for our own child `pid`, which has been killed or is ending by our doing, and reaps it.
/// Gives false when it cannot (ECHILD: reaped elsewhere).
bool reap_ending(pid_t pid, int& status, rusage& usage) noexcept {
    for (;;) {
        if (::wait4(pid, &status, 0, &usage) == pid) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

/// Whether clone's error says that no namespace can be made here, as opposed to the system
/// being out of processes or memory.
bool namespace_refused(int error) {
    return error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS;
}

}  // namespace

/// What a run in a namespace adds: the pipes (our ends and the init's), the identity maps the
/// init writes, and the stacks its processes run on until their exec, made here since they may
/// not allocate. Freed only after the report pipe has reached its end, or the init has been
/// reaped (whose end waits for every process of its namespace): either way nothing runs on the
/// stacks any more, even when the init was killed before its exec while the others went on.
struct InitPipes {
    PipeEnds status = make_cloexec_pipe();
    PipeEnds control = make_cloexec_pipe();
    IdentityMaps maps = identity_maps_of_caller();
    CloneStack init_stack;
    CloneStack parent_stack;
    CloneStack product_stack;
};

namespace {

/// Starts the child of a run: the init of a namespace of its own, or the product itself.
pid_t start_run(const ExecPlan& plan, const Isolation& in_force, int report, InitPipes* init) {
    if (init == nullptr) {
        const pid_t pid = clone_process(in_force.clone_flags);
        if (pid == 0) {
            plan.exec(report, in_force);
        }
        return pid;
    }
    return start_namespace_init(
        InitStart{&plan, report, init->status.write.get(), init->control.read.get(), &in_force,
                  in_force.user_namespace ? &init->maps : nullptr, &init->init_stack,
                  &init->parent_stack, &init->product_stack});
}

}  // namespace

ExitStatus decode_wait_status(int status, const rusage& usage) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    if (usage.ru_maxrss > 0) {
        result.peak_memory_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB
    }
    return result;
}

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
    const ExecPlan plan(request);
    const bool product = !request.writable_dirs.empty();
    Isolation in_force = run_isolation(request.pid_namespace, product);
    PipeEnds reports = make_cloexec_pipe();
    std::optional<InitPipes> init;
    if (in_force.pid_namespace()) {
        init.emplace();
    }
    // Registered while still locked: an interrupt or an orphan sweep in another thread must
    // never see this child unregistered.
    live_resources::Lock held = live_resources::lock();
    pid_t pid = start_run(plan, in_force, reports.write.get(), init ? &*init : nullptr);
    if (pid < 0 && in_force.pid_namespace() && namespace_refused(errno)) {
        // The probe succeeded, yet this namespace is refused (a limit on their number reached
        // meanwhile): this run goes without, as where none can be made.
        in_force = run_isolation(false, product);
        init.reset();
        pid = start_run(plan, in_force, reports.write.get(), nullptr);
    }
    if (pid < 0) {
        throw spawn_error(errno, request.program, request.working_dir);
    }
    ChildProcess child(pid, request.program.string(), in_force.pid_namespace());
    child.track(held);
    reports.write.reset();  // the child's copy closes with its exec: the end of the reports
    if (init) {
        child.take_init_pipes(*init);
    }
    const Reports said = read_reports(reports.read.get(), child.m_program);
    if (said.error != 0) {
        // The destructor kills and reaps.
        throw spawn_error(said.error, request.program, request.working_dir);
    }
    child.m_child_pid = init ? said.pid : pid;
    if (!init) {
        // pidfd_open gives a descriptor that polls readable when the child ends, so the runner
        // can wait for the child and its pipes in one ppoll. Without it (ENOSYS before Linux
        // 5.3, or out of descriptors) the runner falls back to polling has_exited(), so no
        // error is raised here. The descriptor is close-on-exec by definition.
        child.m_exit_fd = open_pidfd(pid);
    }
    return child;
}

void ChildProcess::track(live_resources::Lock& held) {
    try {
        if (m_in_namespace) {
            live_resources::add_namespace_init(held, m_pid);
        } else {
            live_resources::add_process_group(held, m_pid);
        }
    } catch (...) {
        held.unlock();  // our destructor takes the lock to unregister
        throw;
    }
    held.unlock();
}

void ChildProcess::take_init_pipes(InitPipes& init) noexcept {
    init.status.write.reset();
    init.control.read.reset();
    m_exit_fd = std::move(init.status.read);
    m_control = std::move(init.control.write);
}

ChildProcess::ChildProcess(ProcessId reaped, std::string program, bool in_namespace) noexcept
    : m_pid(reaped),
      m_child_pid(reaped),
      m_in_namespace(in_namespace),
      m_program(std::move(program)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_child_pid(std::exchange(other.m_child_pid, -1)),
      m_in_namespace(other.m_in_namespace),
      m_exit_fd(std::move(other.m_exit_fd)),
      m_control(std::move(other.m_control)),
      m_program(std::move(other.m_program)) {}

ChildProcess::~ChildProcess() {
    if (m_pid < 0) {
        return;
    }
    kill();
    int status = 0;
    rusage usage{};
    // Killed just now: this wait ends as soon as the kernel has taken it (and its namespace)
    // down. Failing (ECHILD: someone else reaped it) leaves nothing for us to clean up.
    static_cast<void>(reap_ending(m_pid, status, usage));
    unregister();
}

void ChildProcess::unregister() noexcept {
    if (m_in_namespace) {
        live_resources::remove_namespace_init(m_pid);
    } else {
        live_resources::remove_process_group(m_pid);
    }
    m_pid = -1;
}

bool ChildProcess::has_exited() const {
    if (m_in_namespace) {
        // The init writes the product's end, or ends itself: either way the pipe turns readable.
        pollfd watch{m_exit_fd.get(), POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&watch, 1, 0);
            if (ready >= 0) {
                return ready == 1;
            }
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot wait for '" + m_program + "'");
            }
        }
    }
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
    if (m_pid <= 0) {
        return;
    }
    // ESRCH means the child has ended or the group is empty already; there is nothing else
    // kill can report here that we could act on.
    ::kill(m_pid, SIGKILL);
    if (!m_in_namespace) {
        ::kill(-m_pid, SIGKILL);
    }
}

std::optional<ExitStatus> ChildProcess::read_product_end() {
    ProductEnd end{};
    if (read_fully(m_exit_fd.get(), &end, sizeof end, m_program) != sizeof end) {
        return std::nullopt;  // the init ended before the product did: killed with it
    }
    ExitStatus status;
    if (end.kind == ProductEnd::signalled) {
        status.term_signal = end.value;
    } else {
        status.exit_code = end.value;
    }
    if (end.peak_memory_kib > 0) {
        status.peak_memory_bytes = static_cast<std::uint64_t>(end.peak_memory_kib) * 1024;
    }
    return status;
}

ExitStatus ChildProcess::reap() {
    int status = 0;
    rusage usage{};
    if (!m_in_namespace) {
        if (!reap_ending(m_pid, status, usage)) {
            const int error = errno;
            // The child is beyond our reach now; do not let the destructor wait for it again.
            unregister();
            throw std::system_error(error, std::generic_category(),
                                    "cannot wait for '" + m_program + "'");
        }
        // Unregistered only now that it is reaped: until then its id is still our child's.
        unregister();
        m_exit_fd.reset();
        return decode_wait_status(status, usage);
    }
    std::optional<ExitStatus> product;
    try {
        product = read_product_end();
    } catch (...) {
        kill();  // the destructor reaps the init
        throw;
    }
    // The product has ended: closing the control pipe ends the init and with it the namespace.
    m_control.reset();
    const bool reaped = reap_ending(m_pid, status, usage);
    const int error = errno;
    unregister();
    m_exit_fd.reset();
    if (product) {
        return *product;
    }
    if (!reaped) {
        throw std::system_error(error, std::generic_category(),
                                "cannot wait for '" + m_program + "'");
    }
    // The namespace was ended under the product (at a time limit, say): it was killed with it.
    // The init reaped it, so the init's usage holds the product's peak.
    ExitStatus killed = decode_wait_status(status, usage);
    killed.exit_code.reset();
    killed.term_signal = SIGKILL;
    return killed;
}

}  // namespace support
