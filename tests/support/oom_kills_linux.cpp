#include <signal.h>

#include <fstream>
#include <string>

#include "oom_kills.hpp"

namespace support {
namespace {

/// The number that follows `key` and a space at the start of a line of the file, if any.
std::optional<std::uint64_t> counter(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    for (std::string name; file >> name;) {
        std::uint64_t value = 0;
        if (!(file >> value)) {
            return std::nullopt;
        }
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

/// Where cgroup v2 is mounted, found once: "/sys/fs/cgroup" on most systems, a directory under
/// it where the older hierarchies hold the controllers; empty without one.
const std::string& cgroup2_mount() {
    static const std::string mount = [] {
        std::ifstream mounts("/proc/self/mounts");
        for (std::string device, point, type, rest; mounts >> device >> point >> type;) {
            std::getline(mounts, rest);
            if (type == "cgroup2") {
                return point;
            }
        }
        return std::string();
    }();
    return mount;
}

/// This process's cgroup v2 directory, read at each call (a test may move the process); empty
/// when it has none.
std::string own_cgroup2() {
    if (cgroup2_mount().empty()) {
        return {};
    }
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::")) {
            return cgroup2_mount() + line.substr(3);
        }
    }
    return {};
}

}  // namespace

std::optional<OomKillCount> oom_kill_count() noexcept {
    try {
        // The root cgroup has no memory.events, and a cgroup without the memory controller has
        // none either: the system's count stands for them.
        if (const std::string own = own_cgroup2(); !own.empty()) {
            if (const auto kills = counter(own + "/memory.events", "oom_kill")) {
                return OomKillCount{OomKillCount::Scope::cgroup, *kills};
            }
        }
        if (const auto kills = counter("/proc/vmstat", "oom_kill")) {
            return OomKillCount{OomKillCount::Scope::system, *kills};
        }
    } catch (...) {
        // Out of memory while reading: no count, and the outcome says only which signal came.
    }
    return std::nullopt;
}

MemoryKill memory_kill_of(std::optional<int> term_signal, bool hit_time_limit,
                          const std::optional<OomKillCount>& before,
                          const std::optional<OomKillCount>& after) noexcept {
    if (term_signal != SIGKILL || hit_time_limit || !before || !after ||
        before->scope != after->scope || after->kills <= before->kills) {
        return MemoryKill::not_seen;
    }
    return after->scope == OomKillCount::Scope::cgroup ? MemoryKill::yes : MemoryKill::probably;
}

}  // namespace support
