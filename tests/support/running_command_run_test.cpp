// A run read while it goes on, as on every platform: a child that ends first ends the wait, and
// output past the cap is counted as it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "command.hpp"
#include "run_test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using test_common::k_generous_limit;
using test_common::k_safety_net;
using testing::time_of;

bool never(const RunOutcome&) {
    return false;
}

TEST(RunningCommand, ChildThatEndsFirstEndsTheWait) {
    Command command(EXIT_WITH_PATH);
    command.args({"exit", "3"}).timeout(k_generous_limit);
    RunningCommand run = command.start();
    bool seen = true;
    const auto took = time_of([&] { seen = run.wait_for(never, k_generous_limit); });
    EXPECT_FALSE(seen);
    EXPECT_LT(took, k_safety_net) << "the wait went on after the outputs were over";
    const RunOutcome outcome = run.finish();
    EXPECT_FALSE(outcome.hit_time_limit);
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(3)) << outcome.stderr_bytes;
}

TEST(RunningCommand, OutputPastTheCapIsCountedWhileTheRunGoesOn) {
    constexpr std::size_t k_cap = 1000;
    constexpr std::size_t k_count = 300'000;  // more than a pipe holds: the child must be read
    Command command(WRITE_BYTES_PATH);
    command.args({"out", std::to_string(k_count)}).capture_cap(k_cap).timeout(k_generous_limit);
    RunningCommand run = command.start();
    EXPECT_TRUE(run.wait_for(
        [&](const RunOutcome& so_far) { return so_far.stdout_dropped == k_count - k_cap; },
        k_safety_net))
        << "read " << run.so_far().stdout_bytes.size() << " kept, " << run.so_far().stdout_dropped
        << " dropped";
    EXPECT_EQ(run.so_far().stdout_bytes.size(), k_cap);
    const RunOutcome outcome = run.finish();
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes.size(), k_cap);
    EXPECT_EQ(outcome.stdout_dropped, k_count - k_cap);
}

}  // namespace
}  // namespace support
