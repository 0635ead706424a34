#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_id.hpp"
#include "unique_handle_windows.hpp"

namespace support {

/// Everything needed to start one child on Windows. The three handles are the child's ends of
/// its standard streams, inheritable and owned by the caller; they are the only handles the
/// child inherits.
struct JobSpawnRequest {
    std::filesystem::path program;
    /// Arguments after the program.
    std::vector<std::string> args;
    /// The child's whole environment, as environment_block() makes it.
    std::wstring environment_block;
    std::optional<std::filesystem::path> working_dir;
    HANDLE stdin_handle = nullptr;
    HANDLE stdout_handle = nullptr;
    HANDLE stderr_handle = nullptr;
};

/// Sole owner of a started child and of the job object it runs in. The job is made first, with
/// kill-on-close and no breakaway, the child is created suspended, put in the job and only then
/// resumed: it never runs outside the job, and neither does anything it starts. Ending the job
/// ends them all; so does the owner's end, whether by kill() or by the job's last handle closing
/// when this process dies. Registered for the interrupt clean-up while it lives. Move-only.
class JobChild {
  public:
    /// Starts the child directly (no shell, no search of PATH), in a process group of its own so
    /// that a console interrupt is the runner's to handle. Throws std::system_error naming the
    /// program (and its working directory) when it cannot be started.
    static JobChild spawn(const JobSpawnRequest& request);

    JobChild(JobChild&& other) noexcept = default;
    JobChild& operator=(JobChild&&) = delete;
    JobChild(const JobChild&) = delete;
    JobChild& operator=(const JobChild&) = delete;
    ~JobChild();

    [[nodiscard]] ProcessId pid() const noexcept { return m_pid; }
    /// The child's process handle: signalled once it has ended.
    [[nodiscard]] HANDLE process() const noexcept { return m_process.get(); }

    /// Ends every process in the job, the child and whatever it started. No error once they
    /// have ended.
    void kill() const noexcept;

    /// The ids of the processes in the job now: the child while it runs, and whatever it
    /// started that still runs. Throws std::system_error.
    [[nodiscard]] std::vector<ProcessId> processes() const;

    /// Waits, at most `bound`, until no process is left in the job (the child and everything it
    /// started have ended, by themselves or by kill()); gives whether none is. Once none is, it
    /// never waits again.
    [[nodiscard]] bool wait_until_empty(std::chrono::milliseconds bound) const;

    /// The ended child's exit code, a signed 32-bit value (an NTSTATUS such as 0xC0000005 for a
    /// crash is negative). Throws std::system_error.
    [[nodiscard]] std::int32_t exit_code() const;

  private:
    JobChild(UniqueHandle job, UniqueHandle port, UniqueHandle process, ProcessId pid) noexcept;

    UniqueHandle m_job;
    UniqueHandle m_port;  // the job's completion port: it posts when the last process ends
    mutable bool m_empty = false;
    UniqueHandle m_process;
    ProcessId m_pid = k_unknown_process;
};

}  // namespace support
