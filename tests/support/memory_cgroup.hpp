#pragma once

// For tests that need the out-of-memory killer at work without the machine's memory at stake:
// a memory cgroup of a few MiB that this process moves into for one run, and out of after it.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace support::testing {

/// A transient memory cgroup beneath this process's own, of cgroup v2 where the memory
/// controller is enabled for the children of this process's cgroup, else of the older memory
/// hierarchy; this process runs in it while it lives (so do the children it starts meanwhile),
/// and is back in its own cgroup once it is gone. Neither copied nor moved.
class MemoryCgroup {
  public:
    /// Makes the cgroup with a limit of `bytes` (swap included where swap is counted) and moves
    /// this process into it; none, with `why_not` set, where the machine does not let it.
    static std::unique_ptr<MemoryCgroup> enter(std::uint64_t bytes, std::string& why_not);

    /// Takes `dir`, a cgroup just made beneath `home`, to remove once this process is back in
    /// `home`.
    MemoryCgroup(std::filesystem::path home, std::filesystem::path dir)
        : m_home(std::move(home)), m_dir(std::move(dir)) {}
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    ~MemoryCgroup() {
        // Back home first: a cgroup that still holds a process cannot be removed. Either failing
        // leaves a cgroup of the test's behind, which the test cannot help.
        static_cast<void>(write(m_home / "cgroup.procs", std::to_string(::getpid())));
        std::error_code ignored;
        std::filesystem::remove(m_dir, ignored);
    }

  private:
    static bool write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }

    /// The directory of this process's cgroup in the hierarchy mounted as `type` ("cgroup2",
    /// or "cgroup" with the memory controller), and whether it is one; empty when there is none.
    static std::filesystem::path own_cgroup(const std::string& type) {
        std::string mount;
        std::ifstream mounts("/proc/self/mounts");
        for (std::string device, point, fs_type, options, rest;
             mounts >> device >> point >> fs_type >> options;) {
            std::getline(mounts, rest);
            if (fs_type == type && (type == "cgroup2" ||
                                    ("," + options + ",").find(",memory,") != std::string::npos)) {
                mount = point;
                break;
            }
        }
        if (mount.empty()) {
            return {};
        }
        std::ifstream groups("/proc/self/cgroup");
        for (std::string line; std::getline(groups, line);) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const bool ours = type == "cgroup2"
                                  ? line.starts_with("0::")
                                  : ("," + controllers + ",").find(",memory,") != std::string::npos;
            if (first != std::string::npos && second != std::string::npos && ours) {
                return std::filesystem::path(mount + line.substr(second + 1));
            }
        }
        return {};
    }

    std::filesystem::path m_home;
    std::filesystem::path m_dir;
};

inline std::unique_ptr<MemoryCgroup> MemoryCgroup::enter(std::uint64_t bytes,
                                                         std::string& why_not) {
    namespace fs = std::filesystem;
    const std::string name = "support-oom-test-" + std::to_string(::getpid());
    const std::string limit = std::to_string(bytes);
    struct Layout {
        const char* type;
        const char* limit;
        const char* swap;
        const char* swap_value;
    };
    for (const Layout& layout :
         {Layout{"cgroup2", "memory.max", "memory.swap.max", "0"},
          Layout{"cgroup", "memory.limit_in_bytes", "memory.memsw.limit_in_bytes", nullptr}}) {
        const fs::path home = own_cgroup(layout.type);
        std::error_code error;
        if (home.empty() || !fs::create_directory(home / name, error)) {
            continue;
        }
        auto made = std::make_unique<MemoryCgroup>(home, home / name);
        const fs::path dir = home / name;
        // Swap counted with memory must be no lower than memory's own limit; absent, there is
        // no swap to escape to.
        const bool limited =
            fs::exists(dir / layout.limit) && write(dir / layout.limit, limit) &&
            (!fs::exists(dir / layout.swap) ||
             write(dir / layout.swap, layout.swap_value != nullptr ? layout.swap_value : limit));
        if (limited && write(dir / "cgroup.procs", std::to_string(::getpid()))) {
            return made;
        }
    }
    why_not =
        "cannot make a memory cgroup beneath this process's own and move into it (not "
        "root, or no memory controller delegated here)";
    return nullptr;
}

}  // namespace support::testing
