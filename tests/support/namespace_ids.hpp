#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace support {

/// The ids of the process that /proc names `pid` in each PID namespace it is in, from /proc's
/// down to its own (the NSpid line of its status); empty when it is gone.
[[nodiscard]] std::vector<pid_t> namespace_ids(pid_t pid);

/// The id that `ids` (as namespace_ids() gives them) hold for the namespace `depth` levels down
/// from /proc's, counting /proc's own as 1: the id that kill() and waitpid() take in a process
/// at that depth. None when the process is in no namespace that deep, or when its id there is 0:
/// the kernel shows 0 for a process that is being reaped at that moment, and 0 handed to kill()
/// or waitpid() would mean the caller's own process group.
[[nodiscard]] std::optional<pid_t> id_at_depth(const std::vector<pid_t>& ids,
                                               std::size_t depth) noexcept;

}  // namespace support
