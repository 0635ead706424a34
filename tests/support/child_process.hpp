#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.hpp"

namespace support {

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
};

/// Sole owner of a started child that leads a process group of its own. The child is reaped
/// last, after its group has been dealt with: while it is an unreaped zombie its id cannot be
/// reused, so killing its group never reaches a stranger. The destructor kills the group and
/// reaps the child if nobody did, so no zombie survives an exception. Move-only.
class ChildProcess {
  public:
    /// Starts the child directly (no shell, no PATH search), in a new process group, with an
    /// empty signal mask and default signal dispositions. Throws std::system_error naming the
    /// program when it cannot be started.
    static ChildProcess spawn(const SpawnRequest& request);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }

    /// A descriptor that polls readable once the child has ended, or -1 when the kernel offers
    /// none; then the caller polls has_exited() instead.
    [[nodiscard]] int exit_fd() const noexcept { return m_pidfd.get(); }

    /// Whether the child has ended. It is not reaped by this. Throws std::system_error.
    [[nodiscard]] bool has_exited() const;

    /// Sends SIGKILL to the child itself and to every process left in its group, so a child
    /// that moved to another group is still stopped; an ended child or empty group is no error.
    void kill() const noexcept;

    /// Waits for the child to end and reaps it; call once. Throws std::system_error.
    ExitStatus reap();

  private:
    ChildProcess(pid_t pid, std::string program) noexcept;

    pid_t m_pid = -1;  // -1 once reaped or moved from
    UniqueFd m_pidfd;
    std::string m_program;  // for error messages
};

}  // namespace support
