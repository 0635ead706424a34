#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "child_process.hpp"
#include "command.hpp"
#include "oom_kills.hpp"
#include "pids_cgroup.hpp"
#include "pipe_capacity.hpp"
#include "subreaper.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

/// How long the runner still waits for both pipes to reach their end once the child has ended.
/// Anything that still holds them after that (a grandchild, a daemon) is not waited for.
constexpr std::chrono::milliseconds k_output_grace{100};
/// The longest time limit honoured as given.
constexpr std::chrono::milliseconds k_longest_limit = std::chrono::hours(24 * 365 * 100);
/// How often the child is checked when the kernel offers no pidfd.
constexpr std::chrono::milliseconds k_exit_poll_interval{10};
/// Pipe capacity asked for once an output proves large: fewer, larger reads.
constexpr int k_pipe_capacity = 1 << 20;
/// Upper bound of one read.
constexpr std::size_t k_max_read = std::size_t{4} << 20;
/// Reads at most done by the final drain of one output.
constexpr int k_max_drain_reads = 64;
/// Smallest buffer an output grows to once it gets its first bytes.
constexpr std::size_t k_min_capacity = std::size_t{64} << 10;
/// Past this size an output counts as large.
constexpr std::size_t k_large_output = std::size_t{1} << 20;
/// Size of the buffer that bytes past the capture cap are read into and forgotten.
constexpr std::size_t k_discard_chunk = std::size_t{1} << 20;

/// Makes room in `bytes` for at least `needed` bytes, never more than `cap`.
void grow(std::string& bytes, std::size_t needed, std::size_t cap) {
    // Powers of two: an output of a power-of-two size then ends exactly full.
    const std::size_t capacity = std::min(std::bit_ceil(std::max(needed, k_min_capacity)), cap);
    // A cap past what a string can hold (a caller's "no cap at all") is never reserved whole:
    // reserve() would refuse it with std::length_error.
    if (capacity > k_large_output && capacity < cap && cap <= bytes.max_size()) {
        // Address space for the whole cap at once. Only the pages that reads touch are backed by
        // memory, so it costs no memory; growing by doubling instead would move every byte again
        // into fresh pages, and on this machine those page faults cost more than the reads.
        try {
            bytes.reserve(cap);
            return;
        } catch (const std::bad_alloc&) {
            // Strict overcommit refuses address space it cannot back; doubling still works.
        }
    }
    bytes.reserve(std::max(capacity, needed));
}

/// Whether `entry` ("NAME=value") is named `name`.
bool has_name(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
}

/// The test process's environment without the `unset` names, with the command's entries added,
/// each replacing an inherited entry of the same name, in the command's order.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& entries,
    const std::vector<std::string>& unset) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const std::string& name : unset) {
        std::erase_if(result, [&name](const std::string& entry) { return has_name(entry, name); });
    }
    for (const auto& [name, value] : entries) {
        std::string line = name + "=" + value;
        const auto same_name = [&name](const std::string& existing) {
            return has_name(existing, name);
        };
        if (auto it = std::find_if(result.begin(), result.end(), same_name); it != result.end()) {
            *it = std::move(line);
        } else {
            result.push_back(std::move(line));
        }
    }
    return result;
}

/// Our end of an output pipe, non-blocking so that a drain never waits.
UniqueFd prepare_read_end(UniqueFd fd) {
    // A new pipe's read end has no status flag set, so there is nothing to read back first.
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set up an output pipe");
    }
    return fd;
}

/// `left` as poll's timeout: whole milliseconds rounded up, so that a wait never ends before
/// `left` and spins, and cut to what an int holds (the caller waits again after that).
int to_poll_timeout(Clock::duration left) {
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(left, Clock::duration::zero()));
    return static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(ms.count(), std::numeric_limits<int>::max()));
}

}  // namespace

// The run's parts below are named rather than internal, because RunningCommand holds the run;
// nothing outside this file uses them.

/// One output pipe of the child and the bytes read from it so far: the first `cap` bytes are
/// kept, the rest only counted.
struct OutputStream {
    UniqueFd fd;
    std::string* bytes;
    std::uint64_t* dropped;
    std::size_t cap;
    bool enlarged = false;
    std::unique_ptr<char[]> discard;  // allocated once the cap is reached

    [[nodiscard]] bool open() const { return fd.valid(); }

    /// Reads what the pipe holds now; at its end, or on a read error, closes it.
    void read_available() {
        const int pending = pipe_pending_bytes(fd.get());
        if (pending <= 0) {
            // Nothing counted: the pipe is at its end, or bytes raced in after the count. A
            // small read tells which without growing the buffer at the very end of the output.
            read_probe();
            return;
        }
        if (!enlarged && pending >= k_default_pipe_capacity) {
            // A full pipe of the default size: a large output, which reads better in fewer,
            // larger chunks. Small outputs, the usual case, never pay for the call.
            enlarged = true;
            enlarge_pipe(fd.get(), k_pipe_capacity);
        }
        const std::size_t old_size = bytes->size();
        if (old_size >= cap) {
            read_past_cap(static_cast<std::size_t>(pending));
            return;
        }
        const std::size_t want =
            std::min({static_cast<std::size_t>(pending), k_max_read, cap - old_size});
        if (old_size + want > bytes->capacity()) {
            grow(*bytes, old_size + want, cap);  // no shrink copy follows at the end
        }
        // Only the bytes about to be read are zero-filled, and they are hot in cache when the
        // kernel overwrites them: no temporary buffer and no second copy.
        bytes->resize(old_size + want);
        const ssize_t got = ::read(fd.get(), bytes->data() + old_size, want);
        bytes->resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        after_read(got);
    }

    /// Reads whatever is buffered without waiting, before the runner stops listening. Bounded,
    /// because a process outside the child's group may still be writing.
    void drain() {
        for (int round = 0; round < k_max_drain_reads && open(); ++round) {
            const std::size_t before = bytes->size();
            read_available();
            if (bytes->size() == before) {
                return;
            }
        }
    }

  private:
    void read_probe() {
        std::array<char, 512> probe;
        const ssize_t got = ::read(fd.get(), probe.data(), probe.size());
        if (got > 0) {
            keep(std::string_view(probe.data(), static_cast<std::size_t>(got)));
        }
        after_read(got);
    }

    /// Keeps what fits under the cap and counts the rest.
    void keep(std::string_view chunk) {
        const std::size_t room = cap - std::min(cap, bytes->size());
        bytes->append(chunk.substr(0, room));
        *dropped += chunk.size() - std::min(room, chunk.size());
    }

    /// Reads and forgets: the child must never stall on a full pipe, whatever it writes.
    void read_past_cap(std::size_t pending) {
        if (!discard) {
            discard = std::make_unique<char[]>(k_discard_chunk);
        }
        const ssize_t got =
            ::read(fd.get(), discard.get(), std::min({pending, k_max_read, k_discard_chunk}));
        if (got > 0) {
            *dropped += static_cast<std::uint64_t>(got);
        }
        after_read(got);
    }

    void after_read(ssize_t got) {
        if (got > 0) {
            return;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // End of the stream, or a read error. A pipe read fails only in ways that will not go
        // away (EIO, EFAULT), so the stream counts as ended and keeps what was read before.
        fd.reset();
    }
};

/// A child started with all three standard streams on fresh pipes, and our read ends of its
/// outputs. Its standard input is closed from the start: an empty input.
struct StartedChild {
    /// Before the child, so that it outlives it: removed once the child's tree is gone.
    std::optional<PidsCgroup> pids_cgroup;
    ChildProcess child;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

/// The directories a confined child may change: those of the command and of
/// FILE_DROP_SUITE_WRITABLE_DIRS; none for a child that is not confined.
static std::vector<std::filesystem::path> changeable_dirs(const Command& command) {
    std::vector<std::filesystem::path> dirs = command.writable_dirs();
    if (!dirs.empty()) {
        for (std::filesystem::path& extra : extra_writable_dirs()) {
            dirs.push_back(std::move(extra));
        }
    }
    return dirs;
}

static StartedChild start_child(const Command& command) {
    PipeEnds stdin_pipe = make_cloexec_pipe();
    PipeEnds stdout_pipe = make_cloexec_pipe();
    PipeEnds stderr_pipe = make_cloexec_pipe();
    // None when the kernel offers no Landlock: the child then runs unconfined.
    const std::optional<WriteConfinement> confinement =
        command.writable_dirs().empty() ? std::nullopt
                                        : WriteConfinement::build(command.writable_dirs());
    // Where the suite can make one, a pids cgroup bounds the child's whole tree, root's too;
    // elsewhere RLIMIT_NPROC bounds it, as its user's processes plus the same headroom.
    std::optional<PidsCgroup> pids_cgroup = command.process_headroom() == 0
                                                ? std::nullopt
                                                : PidsCgroup::make(command.process_headroom());
    SpawnRequest request{command.program(),
                         command.arguments(),
                         merged_environment(command.env_entries(), command.unset_names()),
                         command.working_dir(),
                         stdin_pipe.read.get(),
                         stdout_pipe.write.get(),
                         stderr_pipe.write.get(),
                         confinement ? &*confinement : nullptr,
                         command.in_pid_namespace(),
                         command.file_size_limit(),
                         pids_cgroup ? 0 : command.process_headroom(),
                         changeable_dirs(command),
                         pids_cgroup ? pids_cgroup->procs_fd() : -1};
    ChildProcess child = ChildProcess::spawn(request);
    // Our copies of the child's ends must go, or the outputs would never reach their end. Closing
    // our end of standard input without writing gives the child an empty input. (The pipes close
    // as they go out of scope; only the read ends of the outputs stay.)
    return StartedChild{std::move(pids_cgroup), std::move(child),
                        prepare_read_end(std::move(stdout_pipe.read)),
                        prepare_read_end(std::move(stderr_pipe.read))};
}

/// One run from its start to its outcome, in three steps as the runner takes them: start (the
/// constructor), pump until the run is over (or what the caller waits for has come), finish.
/// Not movable: the streams write into the outcome it holds.
class CapturedRun {
  public:
    explicit CapturedRun(const Command& command)
        : m_invocation{command.program().string(), command.arguments(),
                       command.working_dir() ? command.working_dir()->string() : std::string(),
                       command.env_entries()},
          m_program(command.program().string()),
          m_oom_kills_before(oom_kill_count()),
          m_started(start_child(command)),
          // One absolute deadline, counted from the start; every wait is bounded by it. A limit
          // beyond any run is cut to a century, so the addition cannot overflow.
          m_deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::min(command.time_limit(), k_longest_limit))),
          m_stop_at(m_deadline),
          m_streams{
              OutputStream{std::move(m_started.stdout_read), &m_outcome.stdout_bytes,
                           &m_outcome.stdout_dropped, command.capture_cap(), false, nullptr},
              OutputStream{std::move(m_started.stderr_read), &m_outcome.stderr_bytes,
                           &m_outcome.stderr_dropped, command.capture_cap(), false, nullptr}} {}
    CapturedRun(const CapturedRun&) = delete;
    CapturedRun& operator=(const CapturedRun&) = delete;

    [[nodiscard]] ProcessId pid() const noexcept { return m_started.child.pid(); }
    [[nodiscard]] const RunOutcome& so_far() const noexcept { return m_outcome; }

    void stop_reading_stdout() noexcept { m_streams[0].fd.reset(); }

    /// Brings the deadline forward to `at` when that is earlier.
    void cut_deadline(Clock::time_point at) {
        m_deadline = std::min(m_deadline, at);
        m_stop_at = std::min(m_stop_at, m_deadline);
    }

    /// Waits once, at most until `until`, for output, the child's end or the time to stop, and
    /// reads what came. Gives false once the run is over: the child has ended and its outputs
    /// are closed, or the deadline (or, after the child's end, the output grace) has passed.
    bool pump(Clock::time_point until = Clock::time_point::max()) {
        if (m_exited && !any_open()) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= m_stop_at) {
            return false;
        }
        std::array<pollfd, 3> fds{};
        std::array<OutputStream*, 3> owners{};
        nfds_t count = 0;
        for (OutputStream& stream : m_streams) {
            if (stream.open()) {
                owners[count] = &stream;
                fds[count++] = pollfd{stream.fd.get(), POLLIN, 0};
            }
        }
        const ChildProcess& child = m_started.child;
        const bool watch_exit = !m_exited && child.exit_fd() >= 0;
        if (watch_exit) {
            fds[count++] = pollfd{child.exit_fd(), POLLIN, 0};
        }
        Clock::duration wait = std::min(m_stop_at, std::max(until, now)) - now;
        if (!m_exited && !watch_exit) {
            wait = std::min<Clock::duration>(wait, k_exit_poll_interval);
        }
        if (::poll(fds.data(), count, to_poll_timeout(wait)) < 0) {
            if (errno == EINTR) {
                return true;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "cannot wait for '" + m_program + "'");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (owners[i] != nullptr && fds[i].revents != 0) {
                owners[i]->read_available();
            }
        }
        const bool ended =
            watch_exit ? fds[count - 1].revents != 0 : (!m_exited && child.has_exited());
        if (!m_exited && ended) {
            m_exited = true;
            // Whatever still holds the pipes (a grandchild that inherited them) gets a short
            // grace to finish writing, never past the deadline; reading "to the end" would wait
            // for it for ever.
            m_stop_at = std::min(Clock::now() + k_output_grace, m_deadline);
        }
        return true;
    }

    /// Kills what is left, reads what is buffered, reaps the child and sweeps its orphans.
    RunOutcome finish() {
        // Its whole namespace; or without one, the child itself at the limit, even when it left
        // its group, and whatever is left of its group in any case. The child (or the init) is
        // still unreaped, so neither its id nor its group's can have been reused by an
        // unrelated process.
        m_outcome.hit_time_limit = !m_exited;
        m_started.child.kill();
        for (OutputStream& stream : m_streams) {
            stream.drain();
        }
        const ExitStatus status = m_started.child.reap();
        // Without a namespace, whatever left the group (a daemon that called setsid) is our
        // child by now if this process is a subreaper: its parent, the child, has ended.
        reap_orphans();
        m_outcome.exit_code = status.exit_code;
        m_outcome.term_signal = status.term_signal;
        if (status.term_signal == SIGKILL && !m_outcome.hit_time_limit) {
            // Counted again only where it can matter: a SIGKILL the runner did not send.
            m_outcome.memory_kill = memory_kill_of(status.term_signal, m_outcome.hit_time_limit,
                                                   m_oom_kills_before, oom_kill_count());
        }
        m_outcome.peak_memory_bytes = status.peak_memory_bytes;
        if (const std::optional<PidsCgroup>& bound = m_started.pids_cgroup) {
            m_outcome.pids_bound = bound->most();
            m_outcome.forks_refused_at_bound = bound->refused_forks();
        }
        // Empty now but for what escaped the group kill and the sweep, which ends with it.
        m_started.pids_cgroup.reset();
        m_outcome.invocation = std::move(m_invocation);
        return std::move(m_outcome);
    }

  private:
    bool any_open() const { return m_streams[0].open() || m_streams[1].open(); }

    RunOutcome m_outcome;
    Invocation m_invocation;
    std::string m_program;                           // for error messages
    std::optional<OomKillCount> m_oom_kills_before;  // taken before the child started
    StartedChild m_started;
    Clock::time_point m_deadline;
    Clock::time_point m_stop_at;
    bool m_exited = false;
    std::array<OutputStream, 2> m_streams;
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
// Destroying an unfinished run destroys its child, which kills and reaps what is left.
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
    // Cut to a century, as the time limit is, so the addition cannot overflow.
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
