// Psyche downloads killed with SIGKILL at many moments of a 1 MB append: before it, while the
// kernel copies the text into the file, while it syncs, after it. After every kill the live
// context file holds whole copies of the download's text and at most a cut-short last copy,
// which the intent record names (so the next download cuts it back); the next download that is
// not killed appends cleanly after the last whole copy.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "live_context_check.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::k_safety_net;
using testing::read_file;
using testing::recorded_intent;
using testing::TempDir;

/// As many killed downloads as fit in about this time (each one is killed before its end, so a
/// round costs less than a whole download), within the bounds below: 200 in an optimised build,
/// fewer where a download is many times slower (under the sanitizers).
constexpr std::chrono::milliseconds k_budget{5000};
constexpr int k_most_rounds = 200;
constexpr int k_fewest_rounds = 20;
/// The file is started afresh once it holds this many bytes, to keep each check cheap.
constexpr std::size_t k_restart_bytes = 4 * 1024 * 1024;

std::int64_t length_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class KilledDownloads : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_work / ".claude"); }

    [[nodiscard]] std::unique_ptr<ChildProcess> start_download() const {
        // Our own child, so that each kill lands at the moment the loop chose.
        return std::make_unique<ChildProcess>(testing::vesk_argv({"live", "psyche-download", "a1"}),
                                              m_work, testing::sandbox_env(m_home.path()),
                                              testing::Placement::direct);
    }

    TempDir m_home;
    std::filesystem::path m_work = m_home.path() / "work";
    std::filesystem::path m_context = testing::sandbox_data(m_home.path()).live_context();
};

TEST_F(KilledDownloads, LeaveOnlyWholeSectionsAndTheNextDownloadAppendsCleanly) {
    std::string body;
    for (int line = 0; body.size() < 1000 * 1000; ++line) {
        body += "line " + std::to_string(line) + " of a commune that is one megabyte long\n";
    }
    testing::write_file(testing::drop_path(m_work, "commune"), body);

    const auto started = Clock::now();
    const auto clean = start_download()->finish(k_safety_net);
    const auto duration = Clock::now() - started;
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    const std::string text = clean.out;  // every download of this drop appends exactly this
    ASSERT_GT(text.size(), 1000U * 1000U);
    ASSERT_TRUE(read_file(m_context) == text);

    std::mt19937 random(20261220);  // fixed, so that a failing run's delays can be replayed
    std::uniform_int_distribution<std::int64_t> delay_us(
        0, std::chrono::duration_cast<std::chrono::microseconds>(duration * 6 / 5).count());
    const int rounds = static_cast<int>(std::clamp<std::int64_t>(
        k_budget / std::chrono::duration_cast<std::chrono::milliseconds>(duration + 1ms),
        k_fewest_rounds, k_most_rounds));
    RecordProperty("rounds", rounds);
    int torn = 0;
    int whole_but_uncleared = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto download = start_download();
        if (round % 2 == 0) {
            // Anywhere in the run.
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        } else {
            // As soon as the file changes: while the text is being written (or just cut back).
            const std::int64_t at_start = length_of(m_context);
            const auto give_up = Clock::now() + duration * 2 + 50ms;
            while (length_of(m_context) == at_start && Clock::now() < give_up) {
            }
        }
        download.reset();  // SIGKILL, then reaped

        const std::string file =
            std::filesystem::exists(m_context) ? read_file(m_context) : std::string();
        const auto split = testing::split_into_copies(file, text);
        ASSERT_TRUE(split.has_value())
            << "the file is not whole copies of the text and a cut-short "
               "last copy ("
            << file.size() << " bytes)";
        const auto intent = recorded_intent(m_context);
        const std::uint64_t whole_end = split->whole_copies * text.size();
        if (split->tail_bytes > 0) {
            ++torn;
            ASSERT_TRUE(intent.has_value()) << "a torn copy that no intent record names";
            EXPECT_EQ(intent->before, whole_end);
            EXPECT_EQ(intent->size, text.size());
        } else if (intent) {
            // Killed before the first byte (the record names the end) or after the last one
            // (the record names the start of the last copy, which is whole and stays).
            ASSERT_TRUE(intent->before == whole_end ||
                        (split->whole_copies > 0 && intent->before == whole_end - text.size()))
                << "the record names " << intent->before << " in a file of " << file.size();
            whole_but_uncleared += intent->before != whole_end ? 1 : 0;
        }
        if (file.size() > k_restart_bytes) {
            std::filesystem::remove(m_context);
            std::filesystem::remove(m_context.string() + ".intent");
        }
    }
    RecordProperty("torn_copies_seen", torn);
    RecordProperty("whole_copies_killed_before_the_record_was_cleared", whole_but_uncleared);
    // The kills that wait for the file to change land while the kernel copies 1 MB into it; if
    // not one of them tore the file, the rounds did not test what they are for.
    EXPECT_GT(torn, 0);

    const std::string before = std::filesystem::exists(m_context) ? read_file(m_context) : "";
    const auto kept = testing::split_into_copies(before, text);
    ASSERT_TRUE(kept.has_value());
    const auto last = start_download()->finish(k_safety_net);
    ASSERT_EQ(last.exit_code, 0) << last.err;
    EXPECT_TRUE(last.out == text);
    const std::string after = read_file(m_context);
    const auto split = testing::split_into_copies(after, text);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->tail_bytes, 0U) << "the next download left a torn copy";
    EXPECT_EQ(split->whole_copies, kept->whole_copies + 1);
    EXPECT_EQ(recorded_intent(m_context), std::nullopt);
    EXPECT_TRUE(read_file(testing::drop_path(m_work, "commune")) == body) << "the drop changed";
}

}  // namespace
}  // namespace vesk
