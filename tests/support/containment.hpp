#pragma once

#include <string>
#include <string_view>

#ifndef _WIN32
#include <optional>

#include "pid_namespace.hpp"
#include "pids_cgroup.hpp"
#endif

namespace support {

/// The test-only switch that leaves out one kind of containment even where the kernel offers it,
/// so that the fallbacks run on every machine: FILE_DROP_SUITE_CONTAINMENT_OFF holds a
/// comma-separated list of "namespaces" (none at all), "user" (no user namespace: root then drops
/// its capabilities instead), "mounts" (no read-only view of the host), "landlock", "sandbox_fs"
/// (sandboxes on disk, without a file system of their own) and "pids" (no pids cgroup:
/// RLIMIT_NPROC, or for root nothing, bounds a product's processes). Read once; nothing else
/// reads it.
[[nodiscard]] bool containment_switched_off(std::string_view kind) noexcept;

/// What confines a product's writes to its sandbox here, for the note of a failed run: the
/// Landlock ABI in force (0 for none) and whether the rest of the host is read-only to it.
struct WriteLayers {
    int landlock_abi = 0;
    bool read_only_host = false;
};
[[nodiscard]] WriteLayers write_layers() noexcept;

/// The one line the suite prints on standard error before its first case: which containment is
/// in force. On Linux: namespaces (which) or group kill, the view of the host, where sandboxes lie
/// (sandbox_fs_summary()), the process bound, Landlock and its ABI and what it leaves open, or
/// none. On Windows: a job object, and what it
/// does not give.
[[nodiscard]] std::string containment_summary();

// Linux only: the namespaces, views and process bound behind the summary.
#ifndef _WIN32

/// The namespaces and views every product run gets: probed once, honouring the switch.
[[nodiscard]] const Isolation& isolation() noexcept;

/// What one run gets: a product (a run whose writes are confined) everything isolation() gives,
/// and drops every capability also without namespaces; another child of the project's own, a
/// PID namespace with a user namespace only where the suite is not root, as plain_clone_flags
/// says. Without `namespaces`, none: the process-group fallback.
[[nodiscard]] Isolation run_isolation(bool namespaces, bool product) noexcept;

/// Whether products run in PID namespaces of their own (isolation().pid_namespace()). Otherwise
/// the runner falls back to killing process groups and sweeping orphans as their subreaper.
[[nodiscard]] bool pid_namespaces_available() noexcept;

/// What bounds the number of a product's processes, as the summary names it: a pids cgroup of
/// its own (of `cgroup`'s version) where the suite can make one; otherwise for a user other than
/// `root`, RLIMIT_NPROC with the suite's headroom; for root nothing but the end at the limit, of
/// its PID namespace (`pid_namespace`) or of its group and the orphans the suite sweeps.
[[nodiscard]] std::string process_bound_summary(std::optional<CgroupVersion> cgroup, bool root,
                                                bool pid_namespace);
#endif

}  // namespace support
