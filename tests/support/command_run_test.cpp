// The runner's behaviour that is the same on every platform: a missing program, an empty
// input, the time limit, outputs whole or capped, runs on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "command.hpp"
#include "expect_error.hpp"
#include "run_test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;
using test_common::k_safety_net;
using testing::time_of;

// Makes an absent value distinct from zero in a failure message: an exit code of 0 reads
// "Some(0)", while a run that ended without one reads "None". The tests compare these texts rather
// than the optionals.
std::string describe(const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

/// The signal a run that met its limit reports: the SIGKILL the runner sends on POSIX systems;
/// none on Windows, where the job ends without a signal.
#ifdef _WIN32
const std::optional<int> k_limit_signal;
#else
const std::optional<int> k_limit_signal = SIGKILL;
#endif

TEST(CommandStart, MissingProgramThrowsNamingThePath) {
    const std::filesystem::path missing = "/nonexistent-support-test/no-such-program";
    EXPECT_SYSTEM_ERROR(Command(missing).run_and_capture(), std::errc::no_such_file_or_directory,
                        "cannot start '" + missing.string() + "'");
}

TEST(CommandInput, StandardInputIsAtItsEndFromTheStart) {
    Command command(STDIN_TO_EOF_PATH);
    command.timeout(k_generous_limit);
    RunOutcome outcome;
    const auto took = time_of([&] { outcome = command.run_and_capture(); });
    EXPECT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "0");
    // A child still waiting for input would hang rather than finish, so the time taken is bounded
    // as well as the output.
    EXPECT_LT(took, k_safety_net);
}

TEST(CommandLimit, KillsAtTheLimitAndKeepsEarlierOutput) {
    constexpr auto limit = 300ms;
    Command command(PRINT_THEN_HANG_PATH);
    command.args({"written before the limit\n", "and on stderr\n"}).timeout(limit);
    RunOutcome outcome;
    const auto took = time_of([&] { outcome = command.run_and_capture(); });
    EXPECT_EQ(describe(outcome.exit_code), "None");
    EXPECT_EQ(describe(outcome.term_signal), describe(k_limit_signal));
    EXPECT_EQ(outcome.stdout_bytes, "written before the limit\n");
    EXPECT_EQ(outcome.stderr_bytes, "and on stderr\n");
    // The lower bound shows that the run was not cut short: the child hangs, so nothing but the
    // limit should end it, and not before 300 ms. The upper bound leaves slack for a slow machine.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + k_safety_net);
}

TEST(CommandLimit, OutcomeSaysWhetherTheLimitWasHit) {
    Command hangs(PRINT_THEN_HANG_PATH);
    hangs.args({"out\n", "err\n"}).timeout(200ms);
    const RunOutcome stopped = hangs.run_and_capture();
    EXPECT_TRUE(stopped.hit_time_limit);
    EXPECT_EQ(describe(stopped.term_signal), describe(k_limit_signal));
    EXPECT_EQ(stopped.stdout_bytes, "out\n");

    // The counterpart: a child that ends by itself within its limit must leave the flag false.
    Command exits(EXIT_WITH_PATH);
    exits.args({"exit", "0"}).timeout(k_generous_limit);
    EXPECT_FALSE(exits.run_and_capture().hit_time_limit);
}

/// The bytes write_bytes puts on each stream it writes.
std::string expected_pattern(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // Each byte depends on its offset alone, so a shorter pattern is a prefix of a longer one.
        // The i / 251 term breaks the 256-byte period that i * 7 has by itself: offset 0 gives 0,
        // but offset 256 gives (1792 + 1) % 256 = 1. A lost or repeated block of 256 or 4096 bytes
        // therefore shifts what follows and shows as a difference. The child must use the same
        // formula.
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

/// Describes where two large byte strings first differ, instead of printing them.
::testing::AssertionResult same_bytes(const std::string& seen, const std::string& expected) {
    if (seen == expected) {
        return ::testing::AssertionSuccess();
    }
    // The form with four iterators stops at the end of the shorter string, so output that is
    // merely cut off is safe to compare: 10 correct bytes out of 12 give offset 10.
    const auto [at, ignored] =
        std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << "got " << seen.size() << " bytes, expected " << expected.size()
           << "; first difference at offset " << (at - seen.begin());
}

// One row: `streams` is "out", "err" or "both". It goes to the child as its first argument and
// also decides which outputs are expected to hold the pattern.
struct VolumeCase {
    const char* streams;
    std::size_t count;
};

class CommandVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(CommandVolume, CapturesEveryByteIntact) {
    const VolumeCase& row = GetParam();
    Command command(WRITE_BYTES_PATH);
    command.args({row.streams, std::to_string(row.count)}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(describe(outcome.exit_code), "Some(0)");
    const std::string pattern = expected_pattern(row.count);
    // As a string_view the comparisons below look at the characters; on the plain pointer, !=
    // would compare addresses.
    const std::string_view streams = row.streams;
    EXPECT_TRUE(same_bytes(outcome.stdout_bytes, streams != "err" ? pattern : ""));
    EXPECT_TRUE(same_bytes(outcome.stderr_bytes, streams != "out" ? pattern : ""));
    // This test sets no cap, so the runner's default must hold the largest row, 8 MiB + 12345
    // bytes on each stream, without dropping any.
    EXPECT_EQ(outcome.stdout_dropped + outcome.stderr_dropped, 0U);
}

// 8 MiB is far more than a pipe usually buffers, so the child can only finish if its output is
// read while it runs.
INSTANTIATE_TEST_SUITE_P(Table, CommandVolume,
                         ::testing::Values(VolumeCase{"out", std::size_t{8} << 20},
                                           VolumeCase{"err", std::size_t{8} << 20},
                                           // Both at once: neither pipe may fill and stall.
                                           VolumeCase{"both", (std::size_t{8} << 20) + 12345},
                                           VolumeCase{"out", 1}),
                         [](const ::testing::TestParamInfo<VolumeCase>& row) {
                             // Gives names such as out_8388608. GoogleTest needs them unique, so
                             // two rows may not share both streams and count.
                             return std::string(row.param.streams) + "_" +
                                    std::to_string(row.param.count);
                         });

// `name` becomes the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct CapCase {
    const char* name;
    const char* streams;
    std::size_t count;
    std::size_t cap;
};

class CommandCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(CommandCap, KeepsTheFirstCapBytesAndCountsTheRest) {
    const CapCase& row = GetParam();
    Command command(WRITE_BYTES_PATH);
    command.args({row.streams, std::to_string(row.count)})
        .timeout(k_generous_limit)
        .capture_cap(row.cap);
    const RunOutcome outcome = command.run_and_capture();
    // The child wrote everything: nothing stalled it once the cap was reached.
    ASSERT_EQ(describe(outcome.exit_code), "Some(0)");
    // The cap applies to each stream separately. With 100,001 bytes and a cap of 100,000, 100,000
    // are kept and 1 is dropped; with a cap of 0, all 5000 are dropped. As `kept` never exceeds
    // the count, the subtractions below cannot wrap.
    const std::size_t kept = std::min(row.count, row.cap);
    const std::string pattern = expected_pattern(kept);
    const std::string_view streams = row.streams;
    // "both" differs from either name, so it makes both flags true.
    const bool out = streams != "err";
    const bool err = streams != "out";
    EXPECT_TRUE(same_bytes(outcome.stdout_bytes, out ? pattern : ""));
    EXPECT_TRUE(same_bytes(outcome.stderr_bytes, err ? pattern : ""));
    EXPECT_EQ(outcome.stdout_dropped, out ? row.count - kept : 0U);
    EXPECT_EQ(outcome.stderr_dropped, err ? row.count - kept : 0U);
}

// The rows cover both sides of the cap's edge, a cap of zero and caps that are never reached. In
// the flood, each stream keeps 1 MiB and counts 47 MiB as dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandCap,
    ::testing::Values(
        CapCase{"exactly_the_cap", "out", 100'000, 100'000},
        CapCase{"one_past_the_cap", "out", 100'001, 100'000},
        CapCase{"tiny_cap", "err", 70'000, 10}, CapCase{"nothing_kept", "out", 5000, 0},
        // Far past the cap on both streams at once: all of it is read, little kept.
        CapCase{"flood_on_both", "both", std::size_t{48} << 20, std::size_t{1} << 20},
        CapCase{"large_cap_not_reached", "out", std::size_t{3} << 20, std::size_t{64} << 20},
        // No cap at all: more than any buffer could ever be asked to hold.
        CapCase{"no_cap", "out", std::size_t{3} << 20, std::numeric_limits<std::size_t>::max()}),
    [](const ::testing::TestParamInfo<CapCase>& row) { return row.param.name; });

TEST(CommandConcurrency, RunsOnSeveralThreadsStaySeparate) {
    constexpr int k_runs = 6;
    // Sized before any thread starts: each thread assigns only its own element and the vector
    // never reallocates, so no lock is needed.
    std::vector<RunOutcome> outcomes(k_runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_runs; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&outcomes, i] {
            Command command(WRITE_BYTES_PATH);
            // Each run writes a different amount, from 100,000 to 600,000 bytes, so output that
            // went to the wrong run shows in its length.
            command.args({"both", std::to_string((i + 1) * 100'000)}).timeout(k_generous_limit);
            outcomes[static_cast<std::size_t>(i)] = command.run_and_capture();
        });
    }
    // All threads are joined before any outcome is read; the joins make their writes visible here.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < k_runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const RunOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
        EXPECT_EQ(describe(outcome.exit_code), "Some(0)");
        const std::string pattern = expected_pattern(static_cast<std::size_t>(i + 1) * 100'000);
        EXPECT_TRUE(same_bytes(outcome.stdout_bytes, pattern));
        EXPECT_TRUE(same_bytes(outcome.stderr_bytes, pattern));
    }
}

}  // namespace
}  // namespace support
