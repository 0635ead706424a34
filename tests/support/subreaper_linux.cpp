#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "live_resources.hpp"
#include "subreaper.hpp"

namespace support {
namespace {

std::atomic<bool> g_subreaper{false};

/// Rounds of the sweep at most: each round kills the strays it sees, and what they had started
/// becomes our child when they die, for the next round. Bounded against a fork storm.
constexpr int k_max_sweep_rounds = 64;

/// The ids of our children, from each thread's children list (orphans are given to any thread
/// of a subreaper); when the kernel has no such lists, from every process's parent id.
std::vector<pid_t> our_children() {
    namespace fs = std::filesystem;
    std::vector<pid_t> children;
    std::error_code error;
    bool listed = false;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream list(task.path() / "children");
        if (!list) {
            continue;  // the thread ended meanwhile, or the kernel lacks the lists
        }
        listed = true;
        for (pid_t pid = 0; list >> pid;) {
            children.push_back(pid);
        }
    }
    if (listed) {
        return children;
    }
    const pid_t self = ::getpid();
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == self) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

}  // namespace

void become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make this process a child subreaper");
    }
    g_subreaper = true;
}

namespace {

/// Kills and reaps our children for which `is_stray` holds, round after round: what the killed
/// ones had started becomes our child when they die, for the next round. The caller holds the
/// registry's lock, so no run registers a child meanwhile.
template <typename IsStray>
void sweep(IsStray is_stray) noexcept {
    try {
        for (int round = 0; round < k_max_sweep_rounds; ++round) {
            std::vector<pid_t> strays;
            for (const pid_t pid : our_children()) {
                if (is_stray(pid)) {
                    strays.push_back(pid);
                    // A stray that has ended already is a zombie: ESRCH is no error.
                    ::kill(pid, SIGKILL);
                }
            }
            if (strays.empty()) {
                return;
            }
            for (const pid_t pid : strays) {
                // ECHILD: someone reaped it first; nothing is left to do for it.
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    } catch (const std::exception&) {
        // Listing /proc can only fail on allocation; the sweep is a tidy-up, not a result, so
        // the run's outcome stands and the strays are left to the next sweep.
    }
}

}  // namespace

void reap_orphans() noexcept {
    if (!g_subreaper) {
        return;
    }
    // Locked, so a child another run starts meanwhile is registered before we look.
    const live_resources::Lock held = live_resources::lock();
    sweep([&held](pid_t pid) { return !live_resources::is_process_group(held, pid); });
}

void kill_every_child(const live_resources::Lock&) noexcept {
    sweep([](pid_t) { return true; });
}

}  // namespace support
