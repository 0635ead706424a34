/*
 * Keeps job handles in one vector behind a mutex; callers pass their Lock as evidence of holding
 * it.
 */
#include "live_jobs_windows.hpp"

#include <algorithm>

namespace support::live_jobs {
namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<HANDLE>& registry(const Lock& /*held*/) {
    static std::vector<HANDLE> jobs;
    return jobs;
}

}  // namespace

Lock lock() {
    return Lock(registry_mutex());
}

void add(const Lock& held, HANDLE job) {
    registry(held).push_back(job);
}

// Takes the lock itself, so the caller must not hold it: the mutex is not recursive.
void remove(HANDLE job) noexcept {
    const Lock held = lock();
    std::erase(registry(held), job);
}

std::vector<HANDLE> all(const Lock& held) {
    return registry(held);
}

}  // namespace support::live_jobs
