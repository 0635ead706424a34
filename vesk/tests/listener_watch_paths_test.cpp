// The listener's less common watch paths, end to end: the working directory or .claude going
// away while it listens, .claude arriving with drops already inside, and directories that are
// not .claude appearing. The built vesk runs as a child in a sandbox home.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "captured_stream.hpp"
#include "errors.hpp"
#include "expect_error.hpp"
#include "listener.hpp"
#include "listener_fixture.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::k_safety_net;

class ListenerWatch : public testing::ListenerSandbox {
  protected:
    /// Starts a listener with --setup and `timeout_ms`; returns once it says it is waiting.
    [[nodiscard]] std::unique_ptr<testing::ChildProcess> start_waiting(
        const std::string& timeout_ms) const {
        return start_listening({"--setup", "--timeout", timeout_ms});
    }
    /// Makes a directory beside the working directory holding the drops `kinds` (old ones: a
    /// minute before now), and renames it to `.claude`, so that the drops are inside before
    /// any watch on .claude can see them written.
    void move_in_claude_with(const std::vector<std::string>& kinds) const {
        const auto staging = m_home.path() / "staging";
        std::filesystem::create_directory(staging);
        for (const std::string& kind : kinds) {
            testing::write_file(staging / ("a1-" + kind + ".md"), kind + " inside already");
            testing::shift_mtime(staging / ("a1-" + kind + ".md"), -60s);
        }
        std::filesystem::rename(staging, m_work / ".claude");
    }
};

// Moved away, the working directory is gone from the path the listener watches. (Removed, it
// raises no event while the listener runs in it: the process's own working directory keeps the
// directory's inode, and the kernel reports its deletion only once that is released.)
TEST_F(ListenerWatch, TheWorkingDirectoryMovedAwayWhileListeningIsAnError) {
    std::filesystem::create_directory(m_work / ".claude");
    auto child = start_waiting("10000");
    std::filesystem::rename(m_work, m_home.path() / "moved");
    const auto r = child->finish(k_safety_net);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(
        r.err, "vesk: working directory " + m_work.string() + " was removed while listening"))
        << r.err;
}

// A working directory that is gone by the time the listener starts (removed after vesk read its
// current directory) is an error naming it, and nothing is prepared, even with --setup. In
// process: a child cannot start in a directory that does not exist.
TEST_F(ListenerWatch, AWorkingDirectoryGoneAtTheStartIsAnErrorAndPreparesNothing) {
    const auto gone = m_home.path() / "gone";
    const auto data = testing::sandbox_data(m_home.path()).data;
    const ListenerConfig config{
        AgentName::parse("a1"),  gone, data, SetupMode::prepare, std::chrono::milliseconds(0),
        std::chrono::seconds(0), {}};
    const testing::CapturedStream out;
    const testing::CapturedStream err;
    EXPECT_ERROR(run_listener(config, Streams{out.file(), err.file()}), InputError,
                 "working directory " + gone.string() + " does not exist");
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_EQ(out.text(), "");
}

// Everything in a .claude that appears while the listener waits counts as arrived, even a
// signoff that is older than the listener.
struct ArrivingDirectoryCase {
    const char* name;
    bool claude_at_start;  ///< .claude exists at the start and is removed before the new one
    std::vector<std::string> inside;
    std::string status;  ///< the status line that ends the run
    std::vector<std::string> recorded;
};

[[maybe_unused]] void PrintTo(const ArrivingDirectoryCase& row, std::ostream* out) {
    *out << row.name;
}

class ListenerArrivingDirectory : public ListenerWatch,
                                  public ::testing::WithParamInterface<ArrivingDirectoryCase> {};

TEST_P(ListenerArrivingDirectory, TakesTheDropsAlreadyInside) {
    const ArrivingDirectoryCase& row = GetParam();
    if (row.claude_at_start) {
        std::filesystem::create_directory(m_work / ".claude");
    }
    auto child = start_waiting("10000");
    if (row.claude_at_start) {
        std::filesystem::remove(m_work / ".claude");
    }
    move_in_claude_with(row.inside);
    const auto r = child->finish(k_safety_net);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row.status + " agent=a1 psyche=a1-psyche event=")) << r.out;
    const auto bodies = psyche_bodies();
    ASSERT_EQ(bodies.size(), row.recorded.size()) << ::testing::PrintToString(bodies);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(contains(bodies[i], "kind=\"" + row.recorded[i] + "\"")) << bodies[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerArrivingDirectory,
    ::testing::Values(
        ArrivingDirectoryCase{"commune_inside", false, {"commune"}, "PULSE_TRIGGER", {"commune"}},
        ArrivingDirectoryCase{"old_signoff_inside", false, {"signoff"}, "SIGNOFF", {"signoff"}},
        ArrivingDirectoryCase{
            "both_inside", false, {"commune", "signoff"}, "SIGNOFF", {"commune", "signoff"}},
        ArrivingDirectoryCase{"claude_removed_and_back_with_a_commune",
                              true,
                              {"commune"},
                              "PULSE_TRIGGER",
                              {"commune"}}),
    [](const ::testing::TestParamInfo<ArrivingDirectoryCase>& row) {
        return std::string(row.param.name);
    });

// Only .claude itself is looked into: another directory appearing beside or inside it makes the
// listener look at nothing, so the stale signoff stays ignored, the commune that an earlier run
// recorded is reported once, at the start, and the run times out.
TEST_F(ListenerWatch, OtherDirectoriesAppearingChangeNothing) {
    std::filesystem::create_directory(m_work / ".claude");
    testing::write_file(drop("commune"), "recorded by an earlier run");
    const auto earlier = testing::run_vesk({"poll", "a1", "listen", "--setup", "--timeout", "0"},
                                           m_work, testing::sandbox_env(m_home.path()));
    ASSERT_TRUE(contains(earlier.out, "PULSE_TRIGGER agent=a1")) << earlier.out << earlier.err;
    testing::write_file(drop("signoff"), "stale");
    testing::shift_mtime(drop("signoff"), -60s);
    auto child = start_waiting("1500");
    std::filesystem::create_directory(m_work / "other");
    std::filesystem::create_directory(m_work / ".claude" / "sub");
    // A directory named .claude moved into .claude: the right name under the wrong watch.
    std::filesystem::create_directory(m_home.path() / "inner");
    std::filesystem::rename(m_home.path() / "inner", m_work / ".claude" / ".claude");
    const auto r = child->finish(k_safety_net);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "INIT-STALE-SIGNOFF:a1")) << r.err;
    const std::string again = "commune drop " + drop("commune").string() + " is already recorded";
    const auto first_report = r.err.find(again);
    EXPECT_NE(first_report, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(again, first_report + 1), std::string::npos) << "looked again:\n" << r.err;
    EXPECT_EQ(psyche_bodies().size(), 1U);
}

// A .claude that is a regular file holds no drops: the listener waits for a directory, and the
// download has nothing pending.
TEST_F(ListenerWatch, AClaudeThatIsARegularFileHoldsNoDrops) {
    testing::write_file(m_work / ".claude", "not a directory");
    const auto listened = listen({"--setup", "--timeout", "0"});
    EXPECT_EQ(listened.exit_code, 3) << listened.err;
    EXPECT_TRUE(contains(listened.out, "TIMEOUT agent=a1")) << listened.out;
    EXPECT_TRUE(psyche_bodies().empty());

    const auto downloaded = testing::run_vesk({"live", "psyche-download", "a1"}, m_work, env());
    EXPECT_EQ(downloaded.exit_code, 0) << downloaded.err;
    EXPECT_EQ(downloaded.out, "");
    EXPECT_EQ(downloaded.err, "");
    EXPECT_FALSE(std::filesystem::exists(data().live_context().parent_path()));
}

}  // namespace
}  // namespace vesk
