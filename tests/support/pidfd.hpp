#pragma once

#include <sys/types.h>

#include <chrono>

#include "unique_fd.hpp"

namespace support {

/// A descriptor that polls readable once the process `pid` has ended (Linux 5.3 and later);
/// empty when the kernel offers none, the process is gone, or descriptors ran out. Close-on-exec.
[[nodiscard]] UniqueFd open_pidfd(pid_t pid) noexcept;

/// Waits, at most `bound`, for the process `pid` to end; a zombie counts as ended, and so does a
/// process that is gone already. Without pidfds it cannot wait and gives false while the process
/// still exists.
[[nodiscard]] bool wait_until_ended(pid_t pid, std::chrono::milliseconds bound);

}  // namespace support
