#pragma once

#include <cstdint>
#include <vector>

namespace support {

/// The signals this platform adds to POSIX's whose default action ends the process and that a
/// program may catch (on Linux: PWR, IO and STKFLT); the interrupt clean-up takes them too.
std::vector<int> platform_ending_signals();

/// The abbreviation of `sig` without its "SIG" ("HUP"), or nullptr where it has none (the
/// real-time signals, a number that names no signal).
[[nodiscard]] const char* signal_abbreviation(int sig) noexcept;

/// What crash the exit code `code` reports where the platform reports crashes as exit codes:
/// on Windows an NTSTATUS ("access violation" for 0xC0000005, a negative code as a signed
/// value); nullptr for any other code, and always on POSIX systems, where a crash is a signal.
[[nodiscard]] const char* crash_name(std::int32_t code) noexcept;

}  // namespace support
