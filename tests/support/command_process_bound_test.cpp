// A product that forks without end, its processes multiplying, gets EAGAIN past its process
// bound (RLIMIT_NPROC, as the kernel counts it for an ordinary user, also in a user namespace),
// and its run still ends at its time limit with every one of its processes gone: in a namespace
// by the namespace's end, without one by the group kill. The forking child makes at most 600
// processes of its own, so that the test stays whole where nothing else bounds it.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "command.hpp"
#include "process_bound.hpp"
#include "subreaper.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_common::k_safety_net;

/// The users the runner becomes when the tests run as root, who are bound where root is not: one
/// per row and per registration of the tests (with and without namespaces), since CTest runs
/// them at once and each counts its user's processes, which must be its own alone.
constexpr uid_t k_first_ordinary_user = 4250;

uid_t ordinary_user_of(std::size_t row) {
    const char* off = std::getenv("FILE_DROP_SUITE_CONTAINMENT_OFF");
    const bool second_registration = off != nullptr && *off != '\0';
    return k_first_ordinary_user + static_cast<uid_t>(2 * row + (second_registration ? 1 : 0));
}

/// How many children the forking product makes at most, whatever bounds it.
constexpr int k_most_forks = 600;

/// The time limit of each run: the product is still running then.
constexpr auto k_limit = 2s;

/// What the run in the child reports, "key value" per line.
std::map<std::string, std::string> report_of(const std::string& text) {
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    for (std::string key, value; lines >> key >> value;) {
        report[key] = value;
    }
    return report;
}

/// The tasks of the user `uid` on the machine, as /proc shows them.
long tasks_of(uid_t uid) {
    long tasks = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        long real = -1;
        long threads = 0;
        for (std::string key; status >> key;) {
            if (key == "Uid:") {
                status >> real;
            } else if (key == "Threads:") {
                status >> threads;
            }
        }
        tasks += real == static_cast<long>(uid) ? threads : 0;
    }
    return tasks;
}

/// Runs the forking product as the suite runs one (a subreaper, confined to `sandbox`, with the
/// suite's headroom) and writes to `report` what it printed, whether the run hit its limit, how
/// long it took and how many tasks of the user are left once it is over.
int run_forking_product(const fs::path& sandbox, int report) {
    // As the suite is: what a run leaves outside its group is this process's to sweep.
    become_child_subreaper();
    Command command(FORK_UNTIL_REFUSED_PATH);
    command.args({std::to_string(k_most_forks)})
        .confine_writes({sandbox})
        .process_headroom(k_product_process_headroom)
        .timeout(k_limit);
    const long before = tasks_of(::getuid());
    RunOutcome outcome;
    const auto took = testing::time_of([&] { outcome = command.run_and_capture(); });
    // Killed processes leave the process table on the kernel's time, not at once, on a loaded
    // machine a few hundred of them a while after the run: what is still there once a bound of
    // seconds has passed was left.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    long left = tasks_of(::getuid()) - before;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        left = tasks_of(::getuid()) - before;
    }
    std::ostringstream said;
    said << outcome.stdout_bytes << "hit_time_limit " << outcome.hit_time_limit << "\ntook_ms "
         << took.count() << "\nleft " << left << "\n";
    const std::string text = said.str();
    return ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2;
}

struct BoundRow {
    const char* name;
    const char* layers_off;  // FILE_DROP_SUITE_CONTAINMENT_OFF in the runner
    std::size_t index;       // which of the users it runs as
};

class CommandProcessBound : public ::testing::TestWithParam<BoundRow> {};

TEST_P(CommandProcessBound, AForkingProductGetsEagainAndItsRunEndsAtItsLimit) {
    const BoundRow& row = GetParam();
    const bool as_root = ::geteuid() == 0;
    const uid_t user = ordinary_user_of(row.index);
    if (as_root && tasks_of(user) != 0) {
        GTEST_SKIP() << "the user " << user << " runs processes here already";
    }
    const TempDir sandbox = TempDir::create("support-process-bound-");
    if (as_root) {
        ASSERT_EQ(::chown(sandbox.path().c_str(), user, user), 0);
    }
    PipeEnds report = make_cloexec_pipe();
    const int end = testing::run_in_plain_child(k_limit + k_safety_net, [&] {
        // Read once, at the first question, which nothing in this child has asked yet.
        ::setenv("FILE_DROP_SUITE_CONTAINMENT_OFF", row.layers_off, 1);
        if (as_root && !testing::become_user(user)) {
            return 3;
        }
        return run_forking_product(sandbox.path(), report.write.get());
    });
    report.write.reset();
    ASSERT_EQ(end, 0) << "3: cannot become the ordinary user; 2: cannot report";
    std::string text(4096, '\0');
    const ssize_t got = ::read(report.read.get(), text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::map<std::string, std::string> seen = report_of(text);
    EXPECT_EQ(seen["error"], "EAGAIN") << text;
    // Each of the product's children made one more: at most the headroom in all.
    EXPECT_LE(std::atol(seen["forked"].c_str()), static_cast<long>(k_product_process_headroom))
        << text;
    EXPECT_EQ(seen["hit_time_limit"], "1") << text;
    if (as_root) {
        // Only the runner runs as this user besides the product: nothing else comes or goes.
        EXPECT_EQ(seen["left"], "0") << "processes of the product outlived its run\n" << text;
    }
    // Ending a few hundred processes takes milliseconds; a second is far past it, and far
    // below the seconds a fork bomb once added to its case.
    EXPECT_LT(std::atol(seen["took_ms"].c_str()), std::chrono::milliseconds(k_limit + 1s).count())
        << text;
}

INSTANTIATE_TEST_SUITE_P(Containments, CommandProcessBound,
                         ::testing::Values(BoundRow{"in_namespaces", "", 0},
                                           BoundRow{"in_process_groups", "namespaces", 1}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace support
