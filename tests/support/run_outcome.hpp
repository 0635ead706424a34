#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace support {

/// What one finished run of a child process leaves to its caller.
struct RunOutcome {
    /// Present only when the child exited by itself; a child ended by a signal has none.
    std::optional<std::int32_t> exit_code;
    /// The signal that ended the child, when one did (diagnostics only).
    std::optional<int> term_signal;
    /// Every byte the child wrote to standard output, in order.
    std::string stdout_bytes;
    /// Every byte the child wrote to standard error, in order.
    std::string stderr_bytes;
};

}  // namespace support
