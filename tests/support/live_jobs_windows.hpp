#pragma once

// The job objects of the runs in progress, for the interrupt clean-up: ending a job ends the
// child of its run and everything that child started.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>
#include <vector>

namespace support::live_jobs {

/// Proof that the caller holds the registry's lock.
using Lock = std::unique_lock<std::mutex>;

/// Takes the registry's lock. Hold it across creating a job and adding it, so the clean-up never
/// misses a job that has a process in it.
[[nodiscard]] Lock lock();

/// `job` stays open while registered: its owner removes it before closing it.
void add(const Lock& held, HANDLE job);
void remove(HANDLE job) noexcept;
[[nodiscard]] std::vector<HANDLE> all(const Lock& held);

}  // namespace support::live_jobs
