// Whatever way a run ends, it leaves nothing of itself in the test process: no descriptor, no
// child and no zombie.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "command.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;

/// The descriptors open in this process now.
std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int listing_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::stoi(name) != listing_fd) {
            fds.insert(std::stoi(name));
        }
    }
    ::closedir(dir);
    return fds;
}

struct LeakCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
};

class CommandLeaves : public ::testing::TestWithParam<LeakCase> {};

TEST_P(CommandLeaves, NoDescriptorChildOrZombie) {
    const LeakCase& row = GetParam();
    const std::set<int> before = open_descriptors();
    {
        Command command(row.program);
        command.args(row.args).timeout(row.limit);
        try {
            (void)command.run_and_capture();
        } catch (const std::system_error&) {
            // A start that fails is one of the endings under test; what counts is what is left.
        }
    }
    EXPECT_EQ(open_descriptors(), before);
    // This test process starts no other children, so any child left, zombie or not, is a leak.
    errno = 0;
    const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
    EXPECT_EQ(left, -1) << "a child (or zombie) is left: pid " << left;
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLeaves,
    ::testing::Values(LeakCase{"passed", EXIT_WITH_PATH, {"exit", "0"}, 60s},
                      LeakCase{"failed", EXIT_WITH_PATH, {"exit", "3"}, 60s},
                      LeakCase{"killed_by_signal", EXIT_WITH_PATH, {"signal", "9"}, 60s},
                      LeakCase{"hit_the_limit", PRINT_THEN_HANG_PATH, {"out\n", "err\n"}, 200ms},
                      LeakCase{"left_a_grandchild", LEAVE_GRANDCHILD_PATH, {}, 60s},
                      LeakCase{"could_not_start", "/nonexistent-support-test/program", {}, 60s}),
    [](const ::testing::TestParamInfo<LeakCase>& row) { return row.param.name; });

// A finished run holds nothing, though the RunningCommand that finished it lives on (a test may
// keep it to the end of its scope): the pipes a grandchild or the limit left open go with the end.
TEST(CommandLeaves, NothingWhileTheFinishedRunsHandleLivesOn) {
    const std::set<int> before = open_descriptors();
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"out\n", "err\n"}).timeout(200ms);
    RunningCommand run = command.start();
    const RunOutcome outcome = run.finish();
    EXPECT_TRUE(outcome.hit_time_limit);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace support
