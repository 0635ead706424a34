#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "containment.hpp"
#include "live_resources.hpp"
#include "pidfd.hpp"
#include "pids_cgroup.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// How often the removal tries again while the cgroup still holds a process it killed, and how
/// long it waits between tries: a killed process leaves its cgroup within microseconds, a few
/// hundred of them on a loaded machine within milliseconds; one in an uninterruptible sleep (a
/// hung network file system) may never, and the cgroup is then left in place after a second.
constexpr int k_removal_tries = 500;
constexpr auto k_removal_pause = 2ms;
/// How many names a new cgroup tries before it gives up on ones taken already.
constexpr int k_name_tries = 64;

bool in_list(const std::string& list, const std::string& word) {
    return ("," + list + ",").find("," + word + ",") != std::string::npos;
}

/// Where the hierarchy is mounted, read from /proc/self/mounts: the cgroup2 file system, or the
/// older one whose options name the pids controller; empty without one.
std::string find_mount_of(CgroupVersion version) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, type, options, rest;
         mounts >> device >> point >> type >> options;) {
        std::getline(mounts, rest);
        if (version == CgroupVersion::v2 ? type == "cgroup2"
                                         : type == "cgroup" && in_list(options, "pids")) {
            return point;
        }
    }
    return {};
}

/// find_mount_of(), read once per process: cgroup hierarchies stay where they are mounted, and
/// every product run asks, for both versions.
const std::string& mount_of(CgroupVersion version) {
    static const std::string v2 = find_mount_of(CgroupVersion::v2);
    static const std::string v1 = find_mount_of(CgroupVersion::v1);
    return version == CgroupVersion::v2 ? v2 : v1;
}

/// A name no other run meets: the suite's process id, unique among the suites that CTest runs
/// at once, and the number of the run within it.
std::string next_name() {
    static std::atomic<unsigned> runs{0};
    return "file-drop-run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
}

bool write_text(const fs::path& file, const std::string& text) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

/// The processes in the cgroup now.
std::vector<pid_t> members(const fs::path& cgroup) {
    std::vector<pid_t> pids;
    std::ifstream procs(cgroup / "cgroup.procs");
    for (pid_t pid = 0; procs >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

/// Sends SIGKILL to everything in the cgroup: at once by cgroup.kill where the kernel has it
/// (cgroup v2, Linux 5.14), else one by one, each through a pidfd taken while it was still
/// listed, so that an id reused meanwhile never reaches a stranger.
void kill_members(const fs::path& cgroup) {
    if (write_text(cgroup / "cgroup.kill", "1")) {
        return;
    }
    std::vector<std::pair<pid_t, UniqueFd>> held;
    for (const pid_t pid : members(cgroup)) {
        held.emplace_back(pid, open_pidfd(pid));
    }
    const std::vector<pid_t> still = members(cgroup);
    for (const auto& [pid, fd] : held) {
        if (fd && std::find(still.begin(), still.end(), pid) != still.end()) {
            // A process that ended since is no error: it is leaving the cgroup anyway.
            static_cast<void>(::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0));
        }
    }
}

/// Whether cgroups made beneath `own` can bound processes and take this process's children: on
/// cgroup v2, where `own` passes the pids controller on to its children and lets this user write
/// its cgroup.procs (a move checks the rights on the common ancestor's); the older hierarchy
/// holds the controller everywhere, and the rights on a new cgroup are its maker's.
bool offers_pids_beneath(const fs::path& own, CgroupVersion version) {
    if (version == CgroupVersion::v1) {
        return true;
    }
    std::ifstream control(own / "cgroup.subtree_control");
    bool pids = false;
    for (std::string controller; !pids && control >> controller;) {
        pids = controller == "pids";
    }
    return pids && ::faccessat(AT_FDCWD, (own / "cgroup.procs").c_str(), W_OK, AT_EACCESS) == 0;
}

/// A new cgroup beneath `own`, registered as it is made, so that an interrupt meanwhile removes it
/// too; empty where none can be made. A name taken already (left by a suite of the same process id
/// that was killed before it could clean up) is passed over for the next.
fs::path make_registered(const fs::path& own) {
    for (int attempt = 0; attempt < k_name_tries; ++attempt) {
        const fs::path dir = own / next_name();
        const live_resources::Lock held = live_resources::lock();
        if (::mkdir(dir.c_str(), 0755) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return {};
        }
        try {
            live_resources::add_pids_cgroup(held, dir);
        } catch (...) {
            ::rmdir(dir.c_str());  // just made and empty
            throw;
        }
        return dir;
    }
    return {};
}

}  // namespace

fs::path own_cgroup(CgroupVersion version) {
    const std::string& mount = mount_of(version);
    if (mount.empty()) {
        return {};
    }
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (version == CgroupVersion::v2 ? line.starts_with("0::") : in_list(controllers, "pids")) {
            const std::string path = line.substr(second + 1);
            return path == "/" ? fs::path(mount) : fs::path(mount + path);
        }
    }
    return {};
}

void end_pids_cgroup(const fs::path& cgroup) noexcept {
    try {
        for (int attempt = 0; attempt < k_removal_tries; ++attempt) {
            if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) {
                return;
            }
            if (errno != EBUSY) {
                break;
            }
            kill_members(cgroup);
            std::this_thread::sleep_for(k_removal_pause);
        }
    } catch (...) {
        // Out of memory while listing what is inside: the cgroup is left, and named below.
    }
    std::fprintf(stderr, "pids cgroup clean-up: left in place: %s\n", cgroup.c_str());
}

std::optional<PidsCgroup> PidsCgroup::make(unsigned most) {
    if (containment_switched_off("pids")) {
        return std::nullopt;
    }
    for (const CgroupVersion version : {CgroupVersion::v2, CgroupVersion::v1}) {
        const fs::path own = own_cgroup(version);
        if (own.empty() || !offers_pids_beneath(own, version)) {
            continue;
        }
        const fs::path dir = make_registered(own);
        if (dir.empty()) {
            continue;
        }
        UniqueFd procs(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (write_text(dir / "pids.max", std::to_string(most)) && procs) {
            return PidsCgroup(dir, std::move(procs), version, most);
        }
        procs.reset();
        // Just made and empty; failing, it is named on standard error.
        end_pids_cgroup(dir);
        live_resources::remove_pids_cgroup(dir);
    }
    return std::nullopt;
}

PidsCgroup::PidsCgroup(PidsCgroup&& other) noexcept
    : m_path(std::exchange(other.m_path, fs::path())),
      m_procs(std::move(other.m_procs)),
      m_version(other.m_version),
      m_most(other.m_most) {}

PidsCgroup::~PidsCgroup() {
    if (!m_path.empty()) {
        m_procs.reset();
        end_pids_cgroup(m_path);
        live_resources::remove_pids_cgroup(m_path);
    }
}

std::uint64_t PidsCgroup::refused_forks() const {
    std::ifstream events(m_path / "pids.events");
    for (std::string key; events >> key;) {
        std::uint64_t count = 0;
        if (!(events >> count)) {
            break;
        }
        if (key == "max") {
            return count;
        }
    }
    return 0;
}

int enter_pids_cgroup(int procs_fd) noexcept {
    // "0" names the writer itself, whatever PID namespace it is in.
    for (;;) {
        if (::write(procs_fd, "0", 1) == 1) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

std::optional<CgroupVersion> pids_cgroup_available() {
    const std::optional<PidsCgroup> probe = PidsCgroup::make(1);
    if (!probe) {
        return std::nullopt;
    }
    return probe->version();
}

}  // namespace support
