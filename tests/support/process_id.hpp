#pragma once

#include <cstdint>

namespace support {

/// A process id as the platform gives it: a pid_t on POSIX systems, a DWORD on Windows, both of
/// which this holds unchanged. -1 stands for "not known".
using ProcessId = std::int64_t;

inline constexpr ProcessId k_unknown_process = -1;

/// The id of the calling process.
[[nodiscard]] ProcessId current_process_id() noexcept;

}  // namespace support
