#pragma once

#include <sys/types.h>

namespace support {

/// This process's id as the mount of /proc names it: the id the suite and the tests see, also
/// from inside a PID namespace of its own (there getpid() and fork() give the namespace's ids,
/// but a product shares the suite's /proc, having no mount namespace of its own). -1 when /proc
/// cannot tell. Async-signal-safe.
[[nodiscard]] pid_t host_pid() noexcept;

}  // namespace support
