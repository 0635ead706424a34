#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "command.hpp"
#include "environment_block_windows.hpp"
#include "job_child_windows.hpp"
#include "output_reader_windows.hpp"
#include "wide_text_windows.hpp"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

/// How long the runner still waits for both outputs to reach their end once the child has
/// ended. Anything that still holds them after that (a grandchild) is not waited for.
constexpr std::chrono::milliseconds k_output_grace{100};
/// How long the readers get, once the job has been ended, to read what its processes left in
/// the pipes before they are stopped: the pipes end with the last process that holds them.
constexpr std::chrono::milliseconds k_final_drain{2000};
/// The longest time limit honoured as given.
constexpr std::chrono::milliseconds k_longest_limit = std::chrono::hours(24 * 365 * 100);

/// `left` as a wait's timeout: whole milliseconds rounded up, so that a wait never ends before
/// `left` and spins, and below INFINITE (the caller waits again after that).
DWORD to_wait_timeout(Clock::duration left) {
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(left, Clock::duration::zero()));
    return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(ms.count(), INFINITE - 1));
}

std::string utf8_of(const std::filesystem::path& path) {
    return narrow(path.native());
}

/// An empty standard input: a pipe whose write end is closed before the child starts.
UniqueHandle empty_input() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) {
        throw last_windows_error("cannot create an input pipe");
    }
    UniqueHandle child_end(read);
    const UniqueHandle closed_at_once(write);
    if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw last_windows_error("cannot set up an input pipe");
    }
    return child_end;
}

UniqueHandle auto_reset_event() {
    UniqueHandle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!event) {
        throw last_windows_error("cannot create an event");
    }
    return event;
}

/// A child started in its job with its standard streams on fresh pipes, and our read ends of
/// its outputs.
struct StartedChild {
    JobChild child;
    UniqueHandle stdout_read;
    UniqueHandle stderr_read;
};

StartedChild start_child(const Command& command) {
    const UniqueHandle input = empty_input();
    OutputPipe out = make_output_pipe();
    OutputPipe err = make_output_pipe();
    JobSpawnRequest request{
        command.program(),
        command.arguments(),
        environment_block(child_environment(command.env_entries(), command.unset_names())),
        command.working_dir(),
        input.get(),
        out.write.get(),
        err.write.get()};
    JobChild child = JobChild::spawn(request);
    // Our copies of the child's ends go as this returns, or the outputs would never reach
    // their end.
    return StartedChild{std::move(child), std::move(out.read), std::move(err.read)};
}

}  // namespace

// Named rather than internal, because RunningCommand holds the run; nothing outside this file
// uses it.

/// One run from its start to its outcome, in three steps as the runner takes them: start (the
/// constructor), pump until the run is over (or what the caller waits for has come), finish.
/// Each output is read on a thread of its own; the caller's thread alone writes the outcome, so
/// so_far() is safe to read between pumps. Not movable: the readers point at its event.
class CapturedRun {
  public:
    explicit CapturedRun(const Command& command)
        : m_invocation{utf8_of(command.program()), command.arguments(),
                       command.working_dir() ? utf8_of(*command.working_dir()) : std::string(),
                       command.env_entries()},
          m_data(auto_reset_event()),
          m_started(start_child(command)),
          // One absolute deadline, counted from the start; a limit beyond any run is cut to a
          // century, so the addition cannot overflow.
          m_deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::min(command.time_limit(), k_longest_limit))),
          m_stop_at(m_deadline),
          m_stdout(std::move(m_started.stdout_read), command.capture_cap(), m_data.get()),
          m_stderr(std::move(m_started.stderr_read), command.capture_cap(), m_data.get()) {}
    CapturedRun(const CapturedRun&) = delete;
    CapturedRun& operator=(const CapturedRun&) = delete;
    ~CapturedRun() {
        // Ends the job first: the readers then reach the ends of their pipes.
        m_started.child.kill();
    }

    [[nodiscard]] ProcessId pid() const noexcept { return m_started.child.pid(); }
    [[nodiscard]] const RunOutcome& so_far() const noexcept { return m_outcome; }

    void stop_reading_stdout() noexcept {
        m_stdout.stop();
        collect();
    }

    void cut_deadline(Clock::time_point at) {
        m_deadline = std::min(m_deadline, at);
        m_stop_at = std::min(m_stop_at, m_deadline);
    }

    /// Waits once, at most until `until`, for output, the child's end or the time to stop, and
    /// takes what was read. Gives false once the run is over: the child has ended and its
    /// outputs are closed, or the deadline (or, after the child's end, the output grace) has
    /// passed.
    bool pump(Clock::time_point until = Clock::time_point::max()) {
        if (m_exited && !any_open()) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= m_stop_at) {
            return false;
        }
        const std::array<HANDLE, 2> waits{m_data.get(), m_started.child.process()};
        const DWORD count = m_exited ? 1 : 2;
        const DWORD woke = ::WaitForMultipleObjects(
            count, waits.data(), FALSE,
            to_wait_timeout(std::min(m_stop_at, std::max(until, now)) - now));
        if (woke == WAIT_FAILED) {
            throw last_windows_error("cannot wait for '" + m_invocation.program + "'");
        }
        collect();
        if (!m_exited && ::WaitForSingleObject(m_started.child.process(), 0) == WAIT_OBJECT_0) {
            m_exited = true;
            // Whatever still holds the pipes (a grandchild) gets a short grace to finish writing,
            // never past the deadline.
            m_stop_at = std::min(Clock::now() + k_output_grace, m_deadline);
        }
        return true;
    }

    /// Ends the whole job, takes what its processes left in the pipes, and gives the outcome.
    RunOutcome finish() {
        m_outcome.hit_time_limit = !m_exited;
        m_started.child.kill();
        // The run ends once nothing of it runs any more; a job that outlives the bound (which
        // ending it rules out) leaves the readers' own bound below to end the run.
        static_cast<void>(m_started.child.wait_until_empty(k_final_drain));
        // Every process that held a pipe is ending with the job, so the pipes reach their end
        // soon; the bound is for a handle that got out of the job some other way.
        const Clock::time_point drain_until = Clock::now() + k_final_drain;
        while (any_open() && Clock::now() < drain_until) {
            static_cast<void>(
                ::WaitForSingleObject(m_data.get(), to_wait_timeout(drain_until - Clock::now())));
            collect();
        }
        m_stdout.stop();
        m_stderr.stop();
        collect();
        if (!m_outcome.hit_time_limit) {
            // A crash is an exit code too on Windows (an NTSTATUS such as 0xC0000005, negative
            // as a signed value); it is reported as the code it is.
            m_outcome.exit_code = m_started.child.exit_code();
        }
        m_outcome.invocation = std::move(m_invocation);
        return std::move(m_outcome);
    }

  private:
    bool any_open() const { return m_stdout_open || m_stderr_open; }

    void collect() {
        m_stdout_open = m_stdout.collect(m_outcome.stdout_bytes, m_outcome.stdout_dropped);
        m_stderr_open = m_stderr.collect(m_outcome.stderr_bytes, m_outcome.stderr_dropped);
    }

    RunOutcome m_outcome;
    Invocation m_invocation;
    UniqueHandle m_data;  // set by either reader on each read and at its end
    StartedChild m_started;
    Clock::time_point m_deadline;
    Clock::time_point m_stop_at;
    bool m_exited = false;
    bool m_stdout_open = true;
    bool m_stderr_open = true;
    OutputReader m_stdout;
    OutputReader m_stderr;
};

RunningCommand Command::start() const {
    return RunningCommand(*this);
}

RunOutcome Command::run_and_capture() const {
    return start().finish();
}

RunningCommand::RunningCommand(const Command& command)
    : m_run(std::make_unique<CapturedRun>(command)) {}

RunningCommand::RunningCommand(RunningCommand&&) noexcept = default;
RunningCommand& RunningCommand::operator=(RunningCommand&&) noexcept = default;
// Destroying an unfinished run ends its job, then stops its readers.
RunningCommand::~RunningCommand() = default;

ProcessId RunningCommand::pid() const noexcept {
    return m_run->pid();
}

const RunOutcome& RunningCommand::so_far() const noexcept {
    return m_run->so_far();
}

void RunningCommand::stop_reading_stdout() noexcept {
    m_run->stop_reading_stdout();
}

bool RunningCommand::wait_for(const std::function<bool(const RunOutcome& so_far)>& seen,
                              std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::min(limit, k_longest_limit));
    while (!seen(m_run->so_far())) {
        if (Clock::now() >= until || !m_run->pump(until)) {
            return false;
        }
    }
    return true;
}

RunOutcome RunningCommand::finish() {
    while (m_run->pump()) {
    }
    RunOutcome outcome = m_run->finish();
    m_run.reset();
    return outcome;
}

RunOutcome RunningCommand::finish(std::chrono::milliseconds limit) {
    m_run->cut_deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::min(limit, k_longest_limit)));
    return finish();
}

}  // namespace support
