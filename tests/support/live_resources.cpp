#include "live_resources.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace support::live_resources {
namespace {

struct Registry {
    std::mutex mutex;
    // Multisets: an id or a name may be taken again by a new resource in the short moment
    // between the old one going away and its owner unregistering it.
    std::multiset<pid_t> groups;
    std::multiset<pid_t> inits;
    std::multimap<std::filesystem::path, PinnedDir> dirs;
    std::multiset<std::filesystem::path> cgroups;
};

Registry& registry() {
    // Built on first use, so it exists before any static TempDir or run registers itself. An
    // interrupt arriving during static destruction after main has returned could find it gone;
    // the process is ending then anyway.
    static Registry instance;
    return instance;
}

template <typename Set, typename Value>
void erase_one(Set& set, const Value& value) {
    if (auto it = set.find(value); it != set.end()) {
        set.erase(it);
    }
}

}  // namespace

Lock lock() {
    return Lock(registry().mutex);
}

void add_process_group(const Lock&, pid_t leader) {
    registry().groups.insert(leader);
}

void remove_process_group(pid_t leader) {
    const Lock held = lock();
    erase_one(registry().groups, leader);
}

bool is_process_group(const Lock&, pid_t leader) {
    return registry().groups.count(leader) > 0;
}

std::vector<pid_t> process_groups(const Lock&) {
    return {registry().groups.begin(), registry().groups.end()};
}

void add_namespace_init(const Lock&, pid_t init) {
    registry().inits.insert(init);
}

void remove_namespace_init(pid_t init) {
    const Lock held = lock();
    erase_one(registry().inits, init);
}

std::vector<pid_t> namespace_inits(const Lock&) {
    return {registry().inits.begin(), registry().inits.end()};
}

bool is_run_child(const Lock&, pid_t pid) {
    return registry().groups.count(pid) > 0 || registry().inits.count(pid) > 0;
}

void add_pids_cgroup(const Lock&, const std::filesystem::path& cgroup) {
    registry().cgroups.insert(cgroup);
}

void remove_pids_cgroup(const std::filesystem::path& cgroup) {
    const Lock held = lock();
    erase_one(registry().cgroups, cgroup);
}

std::vector<std::filesystem::path> pids_cgroups(const Lock&) {
    return {registry().cgroups.begin(), registry().cgroups.end()};
}

void add_temp_dir(const Lock&, const std::filesystem::path& dir, const PinnedDir& pinned) {
    registry().dirs.emplace(dir, pinned);
}

void remove_temp_dir(const Lock&, const std::filesystem::path& dir) {
    erase_one(registry().dirs, dir);
}

std::vector<std::pair<std::filesystem::path, PinnedDir>> temp_dirs(const Lock&) {
    return {registry().dirs.begin(), registry().dirs.end()};
}

}  // namespace support::live_resources
