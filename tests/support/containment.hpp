#pragma once

#include <string>
#include <string_view>

namespace support {

/// The test-only switch that leaves out one kind of containment even where the kernel offers it,
/// so that the fallbacks run on every machine: FILE_DROP_SUITE_CONTAINMENT_OFF holds a
/// comma-separated list of "namespaces" and "landlock". Read once; nothing else reads it.
[[nodiscard]] bool containment_switched_off(std::string_view kind) noexcept;

/// Whether products run in PID namespaces of their own (with a user namespace when the suite is
/// not root); probed once, honouring the switch. Otherwise the runner falls back to killing
/// process groups and sweeping orphans as their subreaper.
[[nodiscard]] bool pid_namespaces_available() noexcept;

/// The one line the suite prints on standard error before its first case: which containment is
/// in force (namespaces or group kill; Landlock and its ABI, and what it leaves open, or none).
[[nodiscard]] std::string containment_summary();

}  // namespace support
