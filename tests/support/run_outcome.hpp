#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

/// How much of each output stream a run keeps in memory by default. What a child writes past it
/// is still read, so the child never stalls on a full pipe, but only counted.
inline constexpr std::size_t k_default_capture_cap = std::size_t{64} << 20;

/// How a child was started, as its command said: for reports that must name the run.
struct Invocation {
    std::string program;
    /// The arguments after the program.
    std::vector<std::string> args;
    /// Empty when the child inherited the caller's working directory.
    std::string working_dir;
    /// The entries the command added to the inherited environment, or replaced there, in order.
    std::vector<std::pair<std::string, std::string>> env;
};

/// Whether the kernel's out-of-memory killer ended a child, as far as the runner can tell: the
/// child ended by a SIGKILL the runner did not send while the count of such kills rose, in this
/// process's own cgroup (`yes`) or only in the whole system (`probably`: another process may
/// have been the one killed).
enum class MemoryKill { not_seen, probably, yes };

/// What one finished run of a child process leaves to its caller.
struct RunOutcome {
    /// Present only when the child exited by itself; a child ended by a signal has none.
    std::optional<std::int32_t> exit_code;
    /// The signal that ended the child, when one did (diagnostics only).
    std::optional<int> term_signal;
    /// Whether the runner killed the child because it was still running at its time limit.
    bool hit_time_limit = false;
    /// Whether the out-of-memory killer ended the child; the exit code stays none.
    MemoryKill memory_kill = MemoryKill::not_seen;
    /// The bound of the child's pids cgroup on the processes of its tree, or 0 where it had none
    /// (then RLIMIT_NPROC bounded it, or nothing did).
    unsigned pids_bound = 0;
    /// How many of its tree's forks that bound refused (EAGAIN), as the cgroup counted them.
    std::uint64_t forks_refused_at_bound = 0;
    /// What the child wrote to standard output, in order, up to the capture cap.
    std::string stdout_bytes;
    /// What the child wrote to standard error, in order, up to the capture cap.
    std::string stderr_bytes;
    /// Bytes read past the capture cap and not kept; 0 when the whole stream was kept.
    std::uint64_t stdout_dropped = 0;
    std::uint64_t stderr_dropped = 0;
    /// The largest resident set the child (and any descendant it waited for) reached, when the
    /// system reports it.
    std::optional<std::uint64_t> peak_memory_bytes;
    /// How the child was started.
    Invocation invocation;
};

}  // namespace support
