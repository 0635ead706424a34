// The runner's reading of an out-of-memory kill: a table of endings and counts, then a product
// that the kernel really kills in a memory cgroup of 64 MiB, where the machine lets a test make
// one.

#include "oom_kills.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <ostream>
#include <string>

#include "command.hpp"
#include "memory_cgroup.hpp"
#include "temp_dir.hpp"
#include "test_timeouts.hpp"

namespace support {

// Found by GoogleTest where the enum is declared: a failure names the value.
void PrintTo(MemoryKill kill, std::ostream* out) {
    *out << (kill == MemoryKill::yes        ? "yes"
             : kill == MemoryKill::probably ? "probably"
                                            : "not_seen");
}

namespace {

using Scope = OomKillCount::Scope;
using test_common::k_generous_limit;

struct KillRow {
    const char* name;
    std::optional<int> term_signal;
    bool hit_time_limit;
    std::optional<OomKillCount> before;
    std::optional<OomKillCount> after;
    MemoryKill expected;
};

const KillRow k_kill_rows[] = {
    {"sigkill_and_a_rise_in_its_cgroup", SIGKILL, false, OomKillCount{Scope::cgroup, 3},
     OomKillCount{Scope::cgroup, 4}, MemoryKill::yes},
    {"sigkill_and_a_rise_in_the_system", SIGKILL, false, OomKillCount{Scope::system, 7},
     OomKillCount{Scope::system, 9}, MemoryKill::probably},
    {"sigkill_and_no_rise", SIGKILL, false, OomKillCount{Scope::system, 7},
     OomKillCount{Scope::system, 7}, MemoryKill::not_seen},
    // The runner's own SIGKILL at the time limit, whatever else the kernel killed meanwhile.
    {"killed_at_the_limit", SIGKILL, true, OomKillCount{Scope::cgroup, 0},
     OomKillCount{Scope::cgroup, 1}, MemoryKill::not_seen},
    {"another_signal", SIGTERM, false, OomKillCount{Scope::system, 0},
     OomKillCount{Scope::system, 1}, MemoryKill::not_seen},
    {"an_exit", std::nullopt, false, OomKillCount{Scope::system, 0}, OomKillCount{Scope::system, 1},
     MemoryKill::not_seen},
    // A process moved to another cgroup during the run: two counts that cannot be compared.
    {"counts_of_two_scopes", SIGKILL, false, OomKillCount{Scope::cgroup, 0},
     OomKillCount{Scope::system, 5}, MemoryKill::not_seen},
    {"no_count_before", SIGKILL, false, std::nullopt, OomKillCount{Scope::system, 5},
     MemoryKill::not_seen},
    {"no_count_after", SIGKILL, false, OomKillCount{Scope::system, 5}, std::nullopt,
     MemoryKill::not_seen},
};

class OomKillReading : public ::testing::TestWithParam<KillRow> {};

TEST_P(OomKillReading, NamesAKillForMemoryOnlyForASigkillOfTheKernelsWhileTheCountRose) {
    const KillRow& row = GetParam();
    EXPECT_EQ(memory_kill_of(row.term_signal, row.hit_time_limit, row.before, row.after),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OomKillReading, ::testing::ValuesIn(k_kill_rows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(OomKillCount, IsReadableWhereThereIsAProc) {
    const std::optional<OomKillCount> count = oom_kill_count();
    ASSERT_TRUE(count.has_value()) << "neither memory.events nor /proc/vmstat gives oom_kill";
}

// A product that takes 512 MiB in a cgroup of 64 MiB: the kernel's out-of-memory killer takes it
// (first in line with its score of 1000, before the test), and the runner says so.
TEST(OomKill, AProductKilledForMemoryIsReportedSo) {
    const TempDir sandbox = TempDir::create("support-oom-");
    std::string why_not;
    const auto cgroup = testing::MemoryCgroup::enter(std::uint64_t{64} << 20, why_not);
    if (!cgroup) {
        GTEST_SKIP() << why_not;
    }
    Command command(HOLD_MEMORY_PATH);
    command.args({"512"}).confine_writes({sandbox.path()}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_EQ(outcome.term_signal, std::optional<int>(SIGKILL));
    EXPECT_FALSE(outcome.hit_time_limit);
    EXPECT_NE(outcome.memory_kill, MemoryKill::not_seen);
}

}  // namespace
}  // namespace support
