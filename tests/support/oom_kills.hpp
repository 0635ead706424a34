#pragma once

#include <cstdint>
#include <optional>

#include "run_outcome.hpp"

namespace support {

/// A count of the kernel's out-of-memory kills, read before a run and again after it.
struct OomKillCount {
    /// Where the count comes from: the kills in this process's own cgroup (cgroup v2's
    /// memory.events, which counts those below it too), or in the whole system (/proc/vmstat).
    enum class Scope { cgroup, system };
    Scope scope = Scope::system;
    std::uint64_t kills = 0;
};

/// The narrowest count this process can read: its own cgroup's, else the system's; none where
/// neither can be read (no /proc).
[[nodiscard]] std::optional<OomKillCount> oom_kill_count() noexcept;

/// Whether the out-of-memory killer ended a child that ended by `term_signal` (none when it
/// exited): only a SIGKILL that the runner did not send (`hit_time_limit`: the runner killed it
/// at its limit) counts, and only when the count rose from `before` to `after` in the same scope.
/// A rise in the system's count is what another process's kill gives as well, hence
/// MemoryKill::probably.
[[nodiscard]] MemoryKill memory_kill_of(std::optional<int> term_signal, bool hit_time_limit,
                                        const std::optional<OomKillCount>& before,
                                        const std::optional<OomKillCount>& after) noexcept;

}  // namespace support
