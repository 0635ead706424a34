#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "unique_fd.hpp"

namespace support {

/// Which cgroup hierarchy holds a pids cgroup: the unified one (v2) or the older one with the
/// pids controller mounted on its own (v1).
enum class CgroupVersion { v1 = 1, v2 = 2 };

/// A pids cgroup of one run, made beneath this process's own cgroup: at most `most` processes
/// (threads included, as the kernel counts them) may live in it at once, and a fork past that
/// fails with EAGAIN. A child enters it itself, before its exec, by enter_pids_cgroup() on
/// procs_fd(), so that everything it starts is inside from the first instruction. Destroyed, it
/// kills whatever is still inside and removes the cgroup; registered meanwhile (live_resources),
/// so that an interrupt's clean-up removes it too. Move-only.
class PidsCgroup {
  public:
    /// Makes the cgroup, of cgroup v2 where this process's own cgroup passes the pids controller
    /// on to its children and lets this user move processes, else of the older pids hierarchy;
    /// none where neither lets this user make one (an ordinary user on v1, no /sys, the layer
    /// switched off with "pids").
    [[nodiscard]] static std::optional<PidsCgroup> make(unsigned most);

    PidsCgroup(PidsCgroup&& other) noexcept;
    PidsCgroup& operator=(PidsCgroup&&) = delete;
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
    ~PidsCgroup();

    /// The cgroup's cgroup.procs, open for writing: for the child to enter by.
    [[nodiscard]] int procs_fd() const noexcept { return m_procs.get(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    [[nodiscard]] CgroupVersion version() const noexcept { return m_version; }
    [[nodiscard]] unsigned most() const noexcept { return m_most; }

    /// How many forks the bound has refused so far (the "max" count of pids.events); 0 where the
    /// count cannot be read.
    [[nodiscard]] std::uint64_t refused_forks() const;

  private:
    PidsCgroup(std::filesystem::path path, UniqueFd procs, CgroupVersion version, unsigned most)
        : m_path(std::move(path)), m_procs(std::move(procs)), m_version(version), m_most(most) {}

    std::filesystem::path m_path;  // empty once moved from
    UniqueFd m_procs;
    CgroupVersion m_version;
    unsigned m_most;
};

/// Moves the calling process into the cgroup whose cgroup.procs `procs_fd` is open on (the
/// kernel checks the rights of whoever opened it). Async-signal-safe; gives 0 or the errno.
int enter_pids_cgroup(int procs_fd) noexcept;

/// This process's cgroup in the hierarchy of `version` (for v1, the one with the pids
/// controller), read at each call; empty where /proc shows none.
[[nodiscard]] std::filesystem::path own_cgroup(CgroupVersion version);

/// Kills whatever is in the pids cgroup `cgroup` and removes it, trying again for about a second
/// while what it killed is still leaving; names it on standard error when it stays.
void end_pids_cgroup(const std::filesystem::path& cgroup) noexcept;

/// Which pids cgroup a run started now by this process would get, or none: made and removed
/// again to tell.
[[nodiscard]] std::optional<CgroupVersion> pids_cgroup_available();

}  // namespace support
