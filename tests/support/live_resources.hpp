#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "tree_removal.hpp"

namespace support::live_resources {

/// Proof that the caller holds the registry's lock.
using Lock = std::unique_lock<std::mutex>;

/// Takes the lock of the registry of process groups, namespaces, pids cgroups and temporary
/// directories in use. Hold it
/// across creating a resource and adding it, so an interrupt or an orphan sweep never sees a
/// resource that exists but is not yet registered.
[[nodiscard]] Lock lock();

/// A child started by a run, leading its own process group; removed once it has been reaped.
void add_process_group(const Lock& held, pid_t leader);
void remove_process_group(pid_t leader);
[[nodiscard]] bool is_process_group(const Lock& held, pid_t leader);
[[nodiscard]] std::vector<pid_t> process_groups(const Lock& held);

/// The init of a child's PID namespace, whose end ends the namespace; removed once reaped.
void add_namespace_init(const Lock& held, pid_t init);
void remove_namespace_init(pid_t init);
[[nodiscard]] std::vector<pid_t> namespace_inits(const Lock& held);

/// Whether `pid` is a child that a run owns and reaps itself (a group leader or an init).
[[nodiscard]] bool is_run_child(const Lock& held, pid_t pid);

/// A pids cgroup of a run, which exists until its run removes it.
void add_pids_cgroup(const Lock& held, const std::filesystem::path& cgroup);
void remove_pids_cgroup(const std::filesystem::path& cgroup);
[[nodiscard]] std::vector<std::filesystem::path> pids_cgroups(const Lock& held);

/// A temporary directory that exists until its owner removes it, with the descriptor that pins it
/// (owned by that owner, valid while registered).
void add_temp_dir(const Lock& held, const std::filesystem::path& dir, const PinnedDir& pinned);
void remove_temp_dir(const Lock& held, const std::filesystem::path& dir);
[[nodiscard]] std::vector<std::pair<std::filesystem::path, PinnedDir>> temp_dirs(const Lock& held);

}  // namespace support::live_resources
