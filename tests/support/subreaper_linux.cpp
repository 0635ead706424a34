#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host_pid.hpp"
#include "live_resources.hpp"
#include "namespace_ids.hpp"
#include "subreaper.hpp"

namespace support {
namespace {

std::atomic<bool> g_subreaper{false};

/// How long a sweep goes on at most: each round kills the strays it sees, and what they had
/// started becomes our child when they die, for the next round. A stray that outlasts it (a
/// process the kernel cannot end at once, a fork storm) is left to the next sweep.
constexpr std::chrono::milliseconds k_sweep_bound{2000};
/// The longest pause between two rounds while killed strays have not ended yet.
constexpr std::chrono::milliseconds k_longest_pause{10};

/// Turns ids as /proc names them into ids in our own PID namespace, which kill() and waitpid()
/// take: the same unless we run in a PID namespace of our own that has no /proc of its own (a
/// runner above us put us there). A process that is gone meanwhile, or is being reaped (by
/// another of our threads: a run's own reap), is left out; every id given is above 0, since 0 would
/// have kill() end our own process group, and waitpid() take any child in it.
std::vector<pid_t> in_our_namespace(std::vector<pid_t> proc_ids) {
    if (host_pid() == ::getpid()) {
        return proc_ids;
    }
    const std::size_t our_depth = namespace_ids(host_pid()).size();
    std::vector<pid_t> ours;
    for (const pid_t pid : proc_ids) {
        if (const std::optional<pid_t> id = id_at_depth(namespace_ids(pid), our_depth)) {
            ours.push_back(*id);
        }
    }
    return ours;
}

/// The ids of our children, from each thread's children list (orphans are given to any thread
/// of a subreaper); when the kernel has no such lists, from every process's parent id. Both
/// name them as /proc does; in_our_namespace() turns them into ours.
std::vector<pid_t> children_as_proc_names_them() {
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
    const pid_t self = host_pid();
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

std::vector<pid_t> our_children() {
    return in_our_namespace(children_as_proc_names_them());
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

/// Sends SIGKILL to each of our children for which `is_stray` holds, and gives their ids.
template <typename IsStray>
std::vector<pid_t> kill_strays(IsStray is_stray) {
    std::vector<pid_t> strays;
    for (const pid_t pid : our_children()) {
        if (is_stray(pid)) {
            strays.push_back(pid);
            // A stray that has ended already is a zombie: ESRCH is no error.
            ::kill(pid, SIGKILL);
        }
    }
    return strays;
}

/// Kills and reaps strays, round after round, until a round finds none left or the bound has
/// passed. `kill_round` kills the strays of one round and gives their ids. No wait blocks: a
/// killed stray may stay unreapable for a while (its tracer must let it go first, and the tracer
/// is killed only once it has become our child, a round later), so each is only asked whether it
/// has ended.
template <typename KillRound>
void sweep(KillRound kill_round) noexcept {
    try {
        const auto give_up = std::chrono::steady_clock::now() + k_sweep_bound;
        std::set<pid_t> killed;  // killed and not reaped yet
        std::chrono::milliseconds pause{1};
        for (;;) {
            const std::vector<pid_t> strays = kill_round();
            killed.insert(strays.begin(), strays.end());
            for (auto it = killed.begin(); it != killed.end();) {
                const pid_t reaped = ::waitpid(*it, nullptr, WNOHANG);
                // ECHILD: someone reaped it first; nothing is left to do for it. EINTR and 0:
                // asked again next round.
                it = reaped == *it || (reaped < 0 && errno == ECHILD) ? killed.erase(it)
                                                                      : std::next(it);
            }
            if (strays.empty() && killed.empty()) {
                return;
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                return;
            }
            if (!killed.empty()) {
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, k_longest_pause);
            }
            // Otherwise every stray of this round is reaped: what they had started is our child
            // by now, for the next round at once.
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
    sweep([] {
        // Locked while listing, so a child another run starts meanwhile is registered before we
        // look; never while waiting, so an interrupt's clean-up can always take the lock.
        const live_resources::Lock held = live_resources::lock();
        return kill_strays([&held](pid_t pid) { return !live_resources::is_run_child(held, pid); });
    });
}

void kill_every_child(const live_resources::Lock&) noexcept {
    sweep([] { return kill_strays([](pid_t) { return true; }); });
}

}  // namespace support
