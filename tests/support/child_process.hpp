#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process_id.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace support {

struct InitPipes;

/// How a reaped child ended: an exit code when it exited by itself, a signal when one ended it.
struct ExitStatus {
    std::optional<std::int32_t> exit_code;
    std::optional<int> term_signal;
    /// The child's peak resident set, when the system reports it.
    std::optional<std::uint64_t> peak_memory_bytes;
};

/// Everything needed to start one child. The descriptors are the child's ends of its standard
/// streams; they become its 0, 1 and 2 and stay owned by the caller.
struct SpawnRequest {
    std::filesystem::path program;
    /// Arguments after the program name, which is passed as argv[0].
    std::vector<std::string> args;
    /// The child's whole environment, "NAME=value" entries.
    std::vector<std::string> environment;
    std::optional<std::filesystem::path> working_dir;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    /// Applied by the child just before its exec; none: the child's writes are not confined. The
    /// caller keeps it alive until spawn() returns.
    const WriteConfinement* confinement = nullptr;
    /// Whether the child runs in a PID namespace of its own where the system offers one
    /// (pid_namespaces_available()). Off: it is the direct child, as where none can be made.
    bool pid_namespace = true;
    /// The largest file the child and everything it starts may write (RLIMIT_FSIZE, soft and
    /// hard), or 0 for the limit the suite itself has.
    std::uint64_t file_size_limit = 0;
    /// How many more tasks than its real user runs the child may start (bound_processes), or 0
    /// for the limit the suite itself has (as where a pids cgroup bounds the child instead).
    unsigned process_headroom = 0;
    /// The only directories the child may change, where it runs in a mount namespace of its own
    /// (Isolation::host_view): the rest of the host is read-only to it. Empty: the host is left
    /// as it is (a child of the project's own tests that is not a product).
    std::vector<std::filesystem::path> writable_dirs;
    /// The cgroup.procs of the pids cgroup the child enters first thing, before anything it
    /// starts (PidsCgroup::procs_fd), or -1 for none. Owned by the caller.
    int pids_cgroup_procs = -1;
};

/// Sole owner of a started child. Where PID namespaces can be made, the child (the product) runs
/// in one of its own under a small init of ours, whose end ends everything left in the namespace,
/// whatever session or process group it moved to and whether it is traced or not. Otherwise the
/// child is our direct child and leads a process group of its own; it is reaped last, after its
/// group has been dealt with: while it is an unreaped zombie its id cannot be reused, so killing
/// its group never reaches a stranger. The destructor kills and reaps whatever is left if nobody
/// did, so no zombie survives an exception. Move-only.
class ChildProcess {
  public:
    /// Starts the child directly (no shell, no PATH search), in a new process group, with an
    /// empty signal mask, default signal dispositions and the request's write confinement.
    /// Throws std::system_error naming the program when it cannot be started (its working
    /// directory or program missing, its confinement refused).
    static ChildProcess spawn(const SpawnRequest& request);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    /// The child's process id as this process sees it (also from inside its namespace), for
    /// signals a test sends it; -1 when /proc could not tell. Valid until the child is reaped.
    [[nodiscard]] ProcessId pid() const noexcept { return m_child_pid; }

    /// Whether the child runs in a PID namespace of its own.
    [[nodiscard]] bool in_pid_namespace() const noexcept { return m_in_namespace; }

    /// A descriptor that polls readable once the child has ended, or -1 when the kernel offers
    /// none (no pidfd for a direct child); then the caller polls has_exited() instead.
    [[nodiscard]] int exit_fd() const noexcept { return m_exit_fd.get(); }

    /// Whether the child has ended. It is not reaped by this. Throws std::system_error.
    [[nodiscard]] bool has_exited() const;

    /// Ends the child's whole namespace; without one, sends SIGKILL to the child itself and to
    /// every process left in its group, so a child that moved to another group is still
    /// stopped. An ended child or an empty group is no error.
    void kill() const noexcept;

    /// Waits for the child to end and reaps it; gives the child's own outcome (never that of
    /// the namespace's init). What is left of its namespace ends with this. Call once. Throws
    /// std::system_error.
    ExitStatus reap();

  private:
    ChildProcess(ProcessId reaped, std::string program, bool in_namespace) noexcept;

    /// Registers the child (its namespace's init, or its process group) for the interrupt
    /// clean-up and the orphan sweep, then lets go of `held`.
    void track(std::unique_lock<std::mutex>& held);
    /// Closes the init's ends of `init` and keeps ours: the product's end, and the pipe whose
    /// end ends the init.
    void take_init_pipes(InitPipes& init) noexcept;

    /// The product's end from the status pipe, once; blocks until the init writes it or ends.
    std::optional<ExitStatus> read_product_end();
    void unregister() noexcept;

    ProcessId m_pid = -1;        // the process we reap (the init, or the child); -1 once reaped
    ProcessId m_child_pid = -1;  // the child (the product) as we see it
    bool m_in_namespace = false;
    UniqueFd m_exit_fd;     // the status pipe from the init, or the child's pidfd
    UniqueFd m_control;     // closed, it lets the init end once the child has ended
    std::string m_program;  // for error messages
};

}  // namespace support
