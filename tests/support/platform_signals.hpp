#pragma once

#include <vector>

namespace support {

/// The signals this platform adds to POSIX's whose default action ends the process and that a
/// program may catch (on Linux: PWR, IO and STKFLT); the interrupt clean-up takes them too.
std::vector<int> platform_ending_signals();

/// The abbreviation of `sig` without its "SIG" ("HUP"), or nullptr where it has none (the
/// real-time signals, a number that names no signal).
[[nodiscard]] const char* signal_abbreviation(int sig) noexcept;

}  // namespace support
