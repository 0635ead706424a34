// Where the suite can make a pids cgroup, each run with a process headroom gets one of its own
// beneath the suite's cgroup: its whole tree inside from the start, root's too, bounded to the
// headroom; the cgroup is gone once the run is over, however the run ended; two runs at once
// never share one; and FILE_DROP_SUITE_CONTAINMENT_OFF=pids leaves the bound to RLIMIT_NPROC,
// which does not bound root. The forking product makes at most 300 processes of its own, each
// one more, so that the test stays whole where nothing else bounds it.

#include "pids_cgroup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "process_bound.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_common::k_safety_net;

/// How many children the forking product makes at most: past the headroom, so that a bound
/// shows, and little enough that root's unbounded run leaves the machine whole.
constexpr int k_most_forks = 300;

/// The time limit of a forking run: the product is still running then.
constexpr auto k_limit = 2s;

bool in_list(const std::string& list, const std::string& word) {
    return ("," + list + ",").find("," + word + ",") != std::string::npos;
}

/// Where the pids controller's hierarchy is mounted: the older one that names it, else cgroup
/// v2; the version too. Empty where neither is.
std::pair<std::string, CgroupVersion> pids_mount() {
    std::string unified;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, type, options, rest;
         mounts >> device >> point >> type >> options;) {
        std::getline(mounts, rest);
        if (type == "cgroup" && in_list(options, "pids")) {
            return {point, CgroupVersion::v1};
        }
        if (type == "cgroup2" && unified.empty()) {
            unified = point;
        }
    }
    return {unified, CgroupVersion::v2};
}

/// The directory of the cgroup of process `pid` in the hierarchy that holds the pids
/// controller, as /proc shows it; empty where it shows none.
fs::path pids_cgroup_of(pid_t pid) {
    const auto [mount, version] = pids_mount();
    std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; !mount.empty() && std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos) {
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

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Skips the test where no run gets a pids cgroup here.
#define SKIP_WITHOUT_PIDS_CGROUPS()                                                            \
    do {                                                                                       \
        if (!pids_cgroup_available()) {                                                        \
            GTEST_SKIP() << "no pids cgroup can be made beneath this process's own here (not " \
                            "root on cgroup v1, or pids not delegated on cgroup v2)";          \
        }                                                                                      \
    } while (false)

/// A product command as the suite makes one: confined to `sandbox`, with the suite's headroom.
Command bounded(const fs::path& program, const fs::path& sandbox) {
    Command command(program);
    command.confine_writes({sandbox}).process_headroom(k_product_process_headroom);
    return command;
}

/// How one product run is ended, and by what it is seen while it runs.
struct EndRow {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    bool names_grandchild;  // prints "grandchild <pid>" once it is running
    bool hits_limit;
};

/// The grandchild the product named ("grandchild <pid>" on a line of its own), if it has yet.
std::optional<pid_t> named_grandchild(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
        std::istringstream words(line);
        std::string word;
        pid_t pid = -1;
        if (words >> word >> pid && word == "grandchild") {
            return pid;
        }
    }
    return std::nullopt;
}

class PidsCgroupOfARun : public ::testing::TestWithParam<EndRow> {};

// The product's tree is in a cgroup of its own beneath the suite's, bounded to the headroom,
// while it runs; once the run is over, the cgroup is gone: after a product that ends leaving a
// grandchild (in its group, or in a session of its own as a daemon does), and after one killed at
// its limit.
TEST_P(PidsCgroupOfARun, HoldsTheProductWhileItRunsAndIsGoneAfter) {
    SKIP_WITHOUT_PIDS_CGROUPS();
    const EndRow& row = GetParam();
    const TempDir sandbox = TempDir::create("support-pids-cgroup-");
    Command command = bounded(row.program, sandbox.path());
    if (row.names_grandchild) {
        // Not confined, so with the host's /proc: the id it names is the one this process sees.
        command = Command(row.program);
        command.process_headroom(k_product_process_headroom);
    }
    command.args(row.args).timeout(row.limit);
    RunningCommand running = command.start();
    // The grandchild outlives the product: the one to look at where the product names one.
    ASSERT_TRUE(running.wait_for(
        [&](const RunOutcome& so_far) {
            return row.names_grandchild ? named_grandchild(so_far.stdout_bytes).has_value()
                                        : so_far.stdout_bytes.ends_with('\n');
        },
        k_safety_net));
    const fs::path own = pids_cgroup_of(::getpid());
    const fs::path cgroup =
        pids_cgroup_of(named_grandchild(running.so_far().stdout_bytes).value_or(running.pid()));
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(cgroup.parent_path(), own) << cgroup;
    EXPECT_EQ(text_of(cgroup / "pids.max"), std::to_string(k_product_process_headroom) + "\n");
    const RunOutcome outcome = running.finish();
    EXPECT_EQ(outcome.hit_time_limit, row.hits_limit);
    EXPECT_EQ(outcome.pids_bound, k_product_process_headroom);
    EXPECT_EQ(outcome.forks_refused_at_bound, 0U);
    EXPECT_FALSE(fs::exists(cgroup)) << cgroup << " outlived its run";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PidsCgroupOfARun,
    ::testing::Values(
        EndRow{"leaving_a_grandchild", LEAVE_GRANDCHILD_PATH, {}, 5s, true, false},
        EndRow{"leaving_a_daemon", LEAVE_GRANDCHILD_PATH, {"--setsid"}, 5s, true, false},
        EndRow{"killed_at_its_limit", PRINT_THEN_HANG_PATH, {"running\n"}, 2s, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Two runs at once, as the suite's parallel cases have them, each in a cgroup of its own.
TEST(PidsCgroup, TwoRunsAtOnceGetTwoCgroups) {
    SKIP_WITHOUT_PIDS_CGROUPS();
    const TempDir sandbox = TempDir::create("support-pids-cgroup-");
    Command command = bounded(PRINT_THEN_HANG_PATH, sandbox.path());
    command.args({"running\n"}).timeout(k_safety_net);
    std::vector<RunningCommand> runs;
    std::vector<fs::path> cgroups;
    for (int i = 0; i < 2; ++i) {
        runs.push_back(command.start());
        ASSERT_TRUE(runs.back().wait_for(
            [](const RunOutcome& so_far) { return so_far.stdout_bytes == "running\n"; },
            k_safety_net));
        cgroups.push_back(pids_cgroup_of(runs.back().pid()));
    }
    EXPECT_NE(cgroups[0], cgroups[1]);
    EXPECT_EQ(cgroups[0].parent_path(), cgroups[1].parent_path());
    for (RunningCommand& run : runs) {
        static_cast<void>(run.finish(0ms));
    }
    for (const fs::path& cgroup : cgroups) {
        EXPECT_FALSE(fs::exists(cgroup)) << cgroup << " outlived its run";
    }
}

/// Cgroups made by a test beneath its own, removed with it (each empty: nothing enters them).
struct TakenNames {
    std::vector<fs::path> dirs;
    TakenNames() = default;
    TakenNames(const TakenNames&) = delete;
    TakenNames& operator=(const TakenNames&) = delete;
    ~TakenNames() {
        for (const fs::path& dir : dirs) {
            // Empty, so removable; failing, the test has failed already at its checks.
            static_cast<void>(::rmdir(dir.c_str()));
        }
    }
};

// A suite killed before it could remove its cgroups leaves them behind; a later suite given the
// same process id passes over the names they hold instead of running without a bound.
TEST(PidsCgroup, NamesLeftByAKilledSuiteArePassedOver) {
    SKIP_WITHOUT_PIDS_CGROUPS();
    const fs::path own = pids_cgroup_of(::getpid());
    TakenNames taken;
    // The runs of this process so far took fewer numbers than these.
    for (int run = 1; run <= 32; ++run) {
        const fs::path dir =
            own / ("file-drop-run-" + std::to_string(::getpid()) + "-" + std::to_string(run));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
        taken.dirs.push_back(dir);
    }
    const TempDir sandbox = TempDir::create("support-pids-cgroup-");
    Command command = bounded(PRINT_THEN_HANG_PATH, sandbox.path());
    command.args({"running\n"}).timeout(k_safety_net);
    RunningCommand running = command.start();
    ASSERT_TRUE(running.wait_for(
        [](const RunOutcome& so_far) { return so_far.stdout_bytes == "running\n"; }, k_safety_net));
    const fs::path cgroup = pids_cgroup_of(running.pid());
    EXPECT_EQ(cgroup.parent_path(), own) << cgroup;
    EXPECT_EQ(std::count(taken.dirs.begin(), taken.dirs.end(), cgroup), 0) << cgroup;
    EXPECT_EQ(running.finish(0ms).pids_bound, k_product_process_headroom);
}

/// The process limit (RLIMIT_NPROC, soft) of process `pid`, as its /proc shows it: "unlimited"
/// or a number; empty where it cannot be read.
std::string process_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max processes")) {
            std::istringstream words(line.substr(sizeof "Max processes" - 1));
            std::string soft;
            words >> soft;
            return soft;
        }
    }
    return {};
}

// An ordinary user whom the machine gives no pids cgroup (the older hierarchy is root's alone)
// keeps the RLIMIT_NPROC bound, and the product stays in the suite's own cgroup.
TEST(PidsCgroup, AnOrdinaryUserWithoutOneKeepsTheRlimit) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to become an ordinary user";
    }
    constexpr uid_t k_ordinary = 4262;  // no other test's, which may count their own
    const TempDir sandbox = TempDir::create("support-pids-cgroup-");
    ASSERT_EQ(::chown(sandbox.path().c_str(), k_ordinary, k_ordinary), 0);
    const int end = testing::run_in_plain_child(k_safety_net, [&] {
        if (!testing::become_user(k_ordinary)) {
            return 3;
        }
        if (pids_cgroup_available()) {
            return 4;
        }
        Command command = bounded(PRINT_THEN_HANG_PATH, sandbox.path());
        command.args({"running\n"}).timeout(k_safety_net);
        RunningCommand running = command.start();
        if (!running.wait_for([](const RunOutcome& so_far) { return !so_far.stdout_bytes.empty(); },
                              k_safety_net)) {
            return 5;
        }
        const bool own = pids_cgroup_of(running.pid()) == pids_cgroup_of(::getpid());
        const std::string limit = process_limit_of(running.pid());
        const RunOutcome outcome = running.finish(0ms);
        if (!own) {
            return 6;
        }
        // Lowered from this process's own to the user's tasks plus the headroom.
        rlimit own_limit{};
        const bool lowered =
            ::getrlimit(RLIMIT_NPROC, &own_limit) == 0 && !limit.empty() && limit != "unlimited" &&
            (own_limit.rlim_cur == RLIM_INFINITY || std::stoull(limit) < own_limit.rlim_cur);
        return !lowered ? 7 : outcome.pids_bound == 0 ? 0 : 8;
    });
    if (end == 4) {
        GTEST_SKIP() << "this machine gives the ordinary user a pids cgroup (cgroup v2 delegated)";
    }
    EXPECT_EQ(end, 0)
        << "3: cannot become the user; 5: the product never ran; 6: it is not in "
           "the suite's cgroup; 7: RLIMIT_NPROC was not lowered for it; 8: the outcome names a "
           "pids bound";
}

/// One forking run as root, in a plain child that sets FILE_DROP_SUITE_CONTAINMENT_OFF first.
struct ForkRow {
    const char* name;
    const char* layer_off;  // added to FILE_DROP_SUITE_CONTAINMENT_OFF in the child, or empty
    bool bounded;
};

class PidsCgroupBound : public ::testing::TestWithParam<ForkRow> {};

/// FILE_DROP_SUITE_CONTAINMENT_OFF as it is, with `layer` added.
std::string layers_off_with(const std::string& layer) {
    const char* off = std::getenv("FILE_DROP_SUITE_CONTAINMENT_OFF");
    const std::string layers = off != nullptr ? off : "";
    return layers.empty() || layer.empty() ? layers + layer : layers + "," + layer;
}

/// What the forking product printed, the run's count of refused forks and its bound, and
/// whether the switch took ("key value" per line).
std::map<std::string, std::string> forking_run(const ForkRow& row, const fs::path& sandbox) {
    PipeEnds report = make_cloexec_pipe();
    const int end = testing::run_in_plain_child(k_limit + k_safety_net, [&] {
        // Read once, at the first question: the parent asked none, under CTest at least.
        ::setenv("FILE_DROP_SUITE_CONTAINMENT_OFF", layers_off_with(row.layer_off).c_str(), 1);
        const bool switched = *row.layer_off == '\0' || containment_switched_off(row.layer_off);
        Command command = bounded(FORK_UNTIL_REFUSED_PATH, sandbox);
        command.args({std::to_string(k_most_forks)}).timeout(k_limit);
        const RunOutcome outcome = command.run_and_capture();
        const std::string text = outcome.stdout_bytes + "refused " +
                                 std::to_string(outcome.forks_refused_at_bound) + "\nbound " +
                                 std::to_string(outcome.pids_bound) + "\nswitched " +
                                 (switched ? "1" : "0") + "\n";
        const auto wrote = ::write(report.write.get(), text.data(), text.size());
        return wrote == static_cast<ssize_t>(text.size()) ? 0 : 2;
    });
    report.write.reset();
    std::map<std::string, std::string> seen;
    if (end != 0) {
        ADD_FAILURE() << "the run's child ended with " << end << " (2: cannot report)";
        return seen;
    }
    std::string text(4096, '\0');
    const ssize_t got = ::read(report.read.get(), text.data(), text.size());
    std::istringstream lines(text.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0));
    for (std::string key, value; lines >> key >> value;) {
        seen[key] = value;
    }
    return seen;
}

// As root, whom RLIMIT_NPROC does not bound: with the cgroup, the product's tree stops at the
// headroom (the product and each child's own child count too), the refused forks counted; with
// the layer switched off, nothing bounds it short of what the product itself stops at.
TEST_P(PidsCgroupBound, BoundsRootsForkingProduct) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root is bound by nothing but the cgroup";
    }
    const ForkRow& row = GetParam();
    if (row.bounded) {
        // Not for the row that switches the layer off: the question would read the switch here,
        // before the child sets it.
        SKIP_WITHOUT_PIDS_CGROUPS();
    }
    const TempDir sandbox = TempDir::create("support-pids-cgroup-");
    std::map<std::string, std::string> seen = forking_run(row, sandbox.path());
    if (seen["switched"] == "0") {
        GTEST_SKIP() << "this process read FILE_DROP_SUITE_CONTAINMENT_OFF before the test set "
                        "it: run the test on its own, as CTest does";
    }
    const long forked = std::atol(seen["forked"].c_str());
    if (row.bounded) {
        EXPECT_EQ(seen["error"], "EAGAIN");
        EXPECT_LT(forked, static_cast<long>(k_product_process_headroom));
        EXPECT_GT(std::atol(seen["refused"].c_str()), 0);
        EXPECT_EQ(seen["bound"], std::to_string(k_product_process_headroom));
    } else {
        EXPECT_EQ(seen["error"], "none");
        EXPECT_EQ(forked, k_most_forks);
        EXPECT_EQ(seen["refused"], "0");
        EXPECT_EQ(seen["bound"], "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, PidsCgroupBound,
                         ::testing::Values(ForkRow{"with_the_cgroup", "", true},
                                           ForkRow{"switched_off", "pids", false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace support
