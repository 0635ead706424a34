#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_outcome.hpp"
#include "running_command.hpp"

namespace support {

/// One child process to start: program, arguments, added environment entries, working directory
/// and time limit. The program is started directly, never through a shell.
///
/// On Windows the child and everything it starts run in a job object of their own, which the
/// limit and the end of the run end whole; environment names compare without case, as Windows
/// compares them; a crash is an exit code (its NTSTATUS) and never a signal. What the kernel of
/// Linux gives and Windows here does not (PID namespaces, Landlock, RLIMIT_FSIZE, RLIMIT_NPROC)
/// is not applied there: confine_writes(), pid_namespace(), file_size_limit() and
/// process_headroom() are recorded and change nothing.
class Command {
  public:
    explicit Command(std::filesystem::path program) : m_program(std::move(program)) {}

    /// Adds an environment entry, or replaces an inherited one of the same name.
    Command& env(std::string name, std::string value);
    /// Leaves the inherited entry of this name out of the child's environment. An entry that
    /// env() adds under the same name is still passed.
    Command& unset_env(std::string name);
    /// Sets the child's working directory; without it the child inherits ours.
    Command& current_dir(std::filesystem::path dir);
    /// Appends arguments, each passed as one argument, in order.
    Command& args(const std::vector<std::string>& args);
    /// Sets the time limit, counted from the start of the child.
    Command& timeout(std::chrono::milliseconds limit);
    /// Sets how many bytes of each output stream are kept (k_default_capture_cap unless set).
    Command& capture_cap(std::size_t bytes);
    /// Lets the child write only beneath these directories (WriteConfinement), where the kernel
    /// offers Landlock; elsewhere, and with no directory (the default), its writes are not
    /// confined.
    Command& confine_writes(std::vector<std::filesystem::path> writable_dirs);
    /// Whether the child runs in a PID namespace of its own where the system offers one (the
    /// default), whose end at the end of the run ends everything the child left. Off, it is our
    /// direct child, as where no namespace can be made: for a test that must see what a child
    /// itself leaves behind, and for measuring the runner without the namespace.
    Command& pid_namespace(bool own);
    /// Caps the size of every file the child and everything it starts write (RLIMIT_FSIZE, soft
    /// and hard, so that the child cannot raise it again without privileges): a write past it
    /// fails, and the writer gets SIGXFSZ. 0 (the default) leaves the limit the caller has.
    Command& file_size_limit(std::uint64_t bytes);
    /// Bounds the processes the child and everything it starts may run, so that a product that
    /// forks without end gets EAGAIN instead of starving the user's other processes: to
    /// `headroom` in all, by a pids cgroup of the run's own (PidsCgroup) where one can be made,
    /// root included; else to those its user runs as it starts plus `headroom` (RLIMIT_NPROC,
    /// soft and hard: bound_processes), which does not bind root. 0 (the default) leaves the
    /// limit the caller has and makes no cgroup.
    Command& process_headroom(unsigned headroom);

    /// Starts the child with all three standard streams on pipes and closes its standard input at
    /// once; the caller then reads its outputs while waiting for something in them
    /// (RunningCommand::wait_for) and ends the run with RunningCommand::finish(). Each output is
    /// kept up to the capture cap; what comes after is read and counted, never kept. At the time
    /// limit the child and everything it started are killed: its whole namespace, or without one
    /// the child and its process group (the child also when it moved to another group); the
    /// outcome then has no exit code and says it hit the limit. Once the child has ended, its
    /// outputs get a short grace (about 100 ms) to reach their end, since a grandchild may hold
    /// them; then whatever is left of its namespace or group is killed, and the outcome keeps what
    /// was read. The outcome is always the child's own, never that of the namespace's init. The
    /// child gets the test process's environment with the entries of env() added or replacing
    /// those of the same name and those of unset_env() left out, an empty signal mask and default
    /// signal dispositions. Safe to call from several threads at once. Throws std::system_error
    /// when the child cannot be started.
    [[nodiscard]] RunningCommand start() const;

    /// start() and RunningCommand::finish(): runs the child to its end (or its time limit) and
    /// gives the outcome. Throws std::system_error when the child cannot be started or waited
    /// for.
    [[nodiscard]] RunOutcome run_and_capture() const;

    const std::filesystem::path& program() const { return m_program; }
    const std::vector<std::string>& arguments() const { return m_args; }
    const std::vector<std::pair<std::string, std::string>>& env_entries() const { return m_env; }
    const std::vector<std::string>& unset_names() const { return m_unset; }
    const std::optional<std::filesystem::path>& working_dir() const { return m_dir; }
    std::chrono::milliseconds time_limit() const { return m_timeout; }
    std::size_t capture_cap() const { return m_capture_cap; }
    const std::vector<std::filesystem::path>& writable_dirs() const { return m_writable_dirs; }
    bool in_pid_namespace() const { return m_pid_namespace; }
    std::uint64_t file_size_limit() const { return m_file_size_limit; }
    unsigned process_headroom() const { return m_process_headroom; }

  private:
    std::filesystem::path m_program;
    std::vector<std::string> m_args;
    std::vector<std::pair<std::string, std::string>> m_env;
    std::vector<std::string> m_unset;
    std::optional<std::filesystem::path> m_dir;
    std::chrono::milliseconds m_timeout{std::chrono::minutes(1)};
    std::size_t m_capture_cap = k_default_capture_cap;
    std::vector<std::filesystem::path> m_writable_dirs;
    bool m_pid_namespace = true;
    std::uint64_t m_file_size_limit = 0;
    unsigned m_process_headroom = 0;
};

}  // namespace support
