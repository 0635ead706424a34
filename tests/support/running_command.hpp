#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "process_id.hpp"
#include "run_outcome.hpp"

namespace support {

class Command;
class CapturedRun;

/// A child that Command::start() started and whose outputs are read while it runs: the caller
/// waits for something in them (a line that says the child is ready, say), acts on it, and
/// finishes the run. Sole owner of the child: dropped unfinished, it kills the child and
/// everything it started (its namespace, or its process group) and reaps it. Move-only.
class RunningCommand {
  public:
    RunningCommand(RunningCommand&&) noexcept;
    RunningCommand& operator=(RunningCommand&&) noexcept;
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;
    ~RunningCommand();

    /// The child's process id as this process sees it, for signals a test sends it; -1 when
    /// /proc could not tell. Valid until the run is finished.
    [[nodiscard]] ProcessId pid() const noexcept;

    /// The outputs read so far, with what was read past the cap counted; the exit code and the
    /// signal stay empty until finish().
    [[nodiscard]] const RunOutcome& so_far() const noexcept;

    /// Reads the outputs until `seen` holds for what was read so far, the outputs are over (the
    /// child has ended and they reached their end, or their grace passed), the command's time
    /// limit passes, or `limit` passes, whichever comes first; gives whether `seen` held. `seen`
    /// is asked before any wait and again after every read, so a zero limit asks once about what
    /// is there already. Nothing is killed here: finish() does that. Throws std::system_error
    /// when the child cannot be waited for.
    bool wait_for(const std::function<bool(const RunOutcome& so_far)>& seen,
                  std::chrono::milliseconds limit);

    /// Closes our end of the child's standard output, as a reader that stops early does: the
    /// child's next write to it fails (EPIPE, or SIGPIPE where it has not ignored that). What was
    /// read before stays in so_far(); standard error is still read.
    void stop_reading_stdout() noexcept;

    /// Reads the outputs until the run is over, kills what is left of the child's namespace or
    /// group, reaps the child and gives the outcome, as Command::start() describes. Call once,
    /// last. Throws std::system_error when the child cannot be waited for.
    RunOutcome finish();

    /// finish(), with the time limit cut to `limit` from now when that comes first: for a caller
    /// that gives the end of a run a bound of its own.
    RunOutcome finish(std::chrono::milliseconds limit);

  private:
    friend class Command;
    explicit RunningCommand(const Command& command);

    std::unique_ptr<CapturedRun> m_run;  // none once finished or moved from
};

}  // namespace support
