// What the listener makes of the events that its watch reports together: a batch read at once,
// and a queue that overflowed so that events were lost. Both are set up in the window between
// the first look and the reading of the start's events, through the listener's test seam, so
// that every event of the case is in one read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_name.hpp"
#include "captured_stream.hpp"
#include "directory_watch.hpp"
#include "listener.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

/// The kernel's limit on the events one inotify instance queues; beyond it they are lost.
long max_queued_events() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    long events = 0;
    limit >> events;
    return events;
}

/// Closes files written in `dir` until the watch's queue has overflowed: more close events than
/// the queue holds, alternating between two names, as the kernel merges a repeated last event.
void overflow_the_queue(const std::filesystem::path& dir) {
    const long events = max_queued_events() + 64;
    for (long i = 0; i < events; ++i) {
        const auto path = dir / (i % 2 == 0 ? "flood-a" : "flood-b");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::close(fd), 0) << path;
    }
}

/// One in-process listener run with `timeout` 0, whose start window (between the first look and
/// the reading of the start's events) runs `in_the_window`.
class ListenerRun : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_work / ".claude"); }

    [[nodiscard]] std::filesystem::path drop(const std::string& kind) const {
        return testing::drop_path(m_work, kind);
    }

    /// Runs the listener; `before_look` runs between its start and its first look.
    ListenOutcome run(const std::function<void()>& in_the_window,
                      const std::function<void()>& before_look = {}) {
        ListenerConfig config{AgentName::parse("a1"),
                              m_work,
                              testing::sandbox_data(m_home.path()).data,
                              SetupMode::prepare,
                              std::chrono::milliseconds(0),
                              std::chrono::seconds(0),
                              {}};
        config.seams.before_first_look = before_look;
        config.seams.after_first_look = in_the_window;
        const testing::CapturedStream out;
        const testing::CapturedStream err;
        const ListenOutcome outcome = run_listener(config, Streams{out.file(), err.file()});
        m_out = out.text();
        m_err = err.text();
        return outcome;
    }

    /// The kinds of the psyche spool's events, in order.
    [[nodiscard]] std::vector<std::string> recorded_kinds() const {
        std::vector<std::string> kinds;
        for (const std::string& body :
             testing::pending_bodies(testing::sandbox_data(m_home.path()).psyche_spool())) {
            for (const char* kind : {"commune", "signoff"}) {
                if (body.find(std::string("kind=\"") + kind + "\"") != std::string::npos) {
                    kinds.emplace_back(kind);
                }
            }
        }
        return kinds;
    }

    [[nodiscard]] std::string output() const { return "stdout:\n" + m_out + "stderr:\n" + m_err; }

    TempDir m_home;
    std::filesystem::path m_work = m_home.path() / "work";
    std::string m_out;
    std::string m_err;
};

// A teardown ends the batch: a commune written after the signoff in the same read is not taken.
TEST_F(ListenerRun, ASignoffEndsItsBatchAndWhatFollowsIsNotTaken) {
    const ListenOutcome outcome = run([&] {
        write_file(drop("signoff"), "first in the batch");
        write_file(drop("commune"), "after the teardown");
    });
    SCOPED_TRACE(output());
    EXPECT_EQ(outcome, ListenOutcome::signoff);
    EXPECT_EQ(recorded_kinds(), std::vector<std::string>{"signoff"});
    EXPECT_EQ(m_out.find("PULSE_TRIGGER"), std::string::npos);
}

// The start-time probe, a nameless file made in .claude and closed, is reported by the watch on
// this kernel as a written file named "#<inode>": a name that no drop can have, since agent
// names hold no '#'. Every listener run meets this event among those of its start.
TEST(StartProbe, ItsCloseIsReportedUnderANameNoDropHas) {
    const TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    (void)file_clock_now(dir.path());
    const auto events = watch.wait(std::chrono::milliseconds(0));
    if (events.empty()) {
        GTEST_SKIP() << "this kernel reports no event for the probe";
    }
    for (const WatchEvent& event : events) {
        EXPECT_EQ(event.kind, WatchEventKind::file_written);
        EXPECT_TRUE(event.name.starts_with('#')) << event.name;
        EXPECT_EQ(event.name.find_first_not_of("0123456789", 1), std::string::npos) << event.name;
    }
}

// A file written in .claude that is no drop of this agent (another agent's, or the start-time
// probe's nameless file, whose close the kernel reports as "#<inode>") is no drop.
TEST_F(ListenerRun, FilesThatAreNoDropOfTheAgentAreIgnored) {
    write_file(drop("signoff"), "stale");
    testing::shift_mtime(drop("signoff"), -60s);
    const ListenOutcome outcome = run([&] {
        write_file(m_work / ".claude" / "a2-signoff.md", "another agent's");
        write_file(m_work / ".claude" / "a1-signoff.md.tmp", "not yet moved into place");
        write_file(m_work / ".claude" / "#123", "looks like the probe");
    });
    SCOPED_TRACE(output());
    EXPECT_EQ(outcome, ListenOutcome::timed_out);
    EXPECT_TRUE(recorded_kinds().empty());
}

// A signoff whose write the watch reported before the first look is fresh, however old its time
// (a copy that kept its time, say): taken at once, never set aside as stale.
TEST_F(ListenerRun, ASignoffWrittenBeforeTheFirstLookIsFreshWhateverItsTime) {
    const ListenOutcome outcome = run({}, [&] {
        write_file(drop("signoff"), "written during the start");
        testing::shift_mtime(drop("signoff"), -60s);
    });
    SCOPED_TRACE(output());
    EXPECT_EQ(outcome, ListenOutcome::signoff);
    EXPECT_EQ(recorded_kinds(), std::vector<std::string>{"signoff"});
    EXPECT_EQ(m_err.find("INIT-STALE-SIGNOFF"), std::string::npos);
    EXPECT_EQ(m_out.find("LISTENING"), std::string::npos) << "the first look did not take it";
}

// Only the agent's own signoff counts: another file written before the first look leaves an
// old signoff stale.
TEST_F(ListenerRun, OtherFilesWrittenBeforeTheFirstLookLeaveTheSignoffStale) {
    write_file(drop("signoff"), "stale");
    testing::shift_mtime(drop("signoff"), -60s);
    const ListenOutcome outcome = run({}, [&] {
        write_file(m_work / ".claude" / "a2-signoff.md", "another agent's");
        // Moved in beside .claude, not into it: the working directory's watch reports it.
        write_file(m_home.path() / "a1-signoff.md", "beside .claude");
        std::filesystem::rename(m_home.path() / "a1-signoff.md", m_work / "a1-signoff.md");
    });
    SCOPED_TRACE(output());
    EXPECT_EQ(outcome, ListenOutcome::timed_out);
    EXPECT_TRUE(recorded_kinds().empty());
    EXPECT_NE(m_err.find("INIT-STALE-SIGNOFF:a1"), std::string::npos);
}

/// Lost events: what is on disk before the start, and what the window does besides flooding
/// the queue.
struct LostEventsCase {
    const char* name;
    bool stale_signoff_at_start;
    std::function<void(const std::filesystem::path& work)> in_the_window;
    ListenOutcome outcome;
    std::vector<std::string> recorded;
};

[[maybe_unused]] void PrintTo(const LostEventsCase& row, std::ostream* out) {
    *out << row.name;
}

class ListenerLostEvents : public ListenerRun,
                           public ::testing::WithParamInterface<LostEventsCase> {};

// After an overflow the listener looks again: every drop counts as arrived, except the stale
// signoff seen at the start as long as it is unchanged.
TEST_P(ListenerLostEvents, LooksAgainAndTakesWhatIsNew) {
    const LostEventsCase& row = GetParam();
    if (max_queued_events() <= 0 || max_queued_events() > 1'000'000) {
        GTEST_SKIP() << "the inotify queue limit is " << max_queued_events()
                     << "; overflowing it would take too long";
    }
    if (row.stale_signoff_at_start) {
        write_file(drop("signoff"), "stale");
        testing::shift_mtime(drop("signoff"), -60s);
    }
    const ListenOutcome outcome = run([&] {
        // Flooded first, so that the events of what the row writes are the ones lost.
        overflow_the_queue(m_work / ".claude");
        row.in_the_window(m_work);
    });
    SCOPED_TRACE(output());
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(recorded_kinds(), row.recorded);
}

void nothing(const std::filesystem::path& /*work*/) {}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerLostEvents,
    ::testing::Values(
        LostEventsCase{"commune_whose_event_was_lost_is_found",
                       false,
                       [](const std::filesystem::path& work) {
                           write_file(testing::drop_path(work, "commune"), "lost event");
                       },
                       ListenOutcome::pulse_trigger,
                       {"commune"}},
        LostEventsCase{
            "unchanged_stale_signoff_stays_ignored", true, nothing, ListenOutcome::timed_out, {}},
        // Rewritten, then given back its old time: a changed drop, even though its time is not
        // after the start.
        LostEventsCase{"stale_signoff_changed_with_its_old_time_is_taken",
                       true,
                       [](const std::filesystem::path& work) {
                           const auto path = testing::drop_path(work, "signoff");
                           const auto old_time = std::filesystem::last_write_time(path);
                           write_file(path, "changed");
                           std::filesystem::last_write_time(path, old_time);
                       },
                       ListenOutcome::signoff,
                       {"signoff"}},
        LostEventsCase{"commune_and_stale_signoff_after_lost_events",
                       true,
                       [](const std::filesystem::path& work) {
                           write_file(testing::drop_path(work, "commune"), "lost event");
                       },
                       ListenOutcome::pulse_trigger,
                       {"commune"}}),
    [](const ::testing::TestParamInfo<LostEventsCase>& row) {
        return std::string(row.param.name);
    });

// "At or before the start" is stale at the second look too: a stale signoff whose time ties with
// the start stays ignored after lost events. A tie needs the drop written in the same tick of
// the file system's clock as the start, so the run is tried until one ties.
TEST_F(ListenerRun, AStaleSignoffThatTiesWithTheStartStaysIgnoredAfterLostEvents) {
    if (max_queued_events() <= 0 || max_queued_events() > 1'000'000) {
        GTEST_SKIP() << "the inotify queue limit is " << max_queued_events();
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::filesystem::remove_all(m_home.path() / ".zor");
        write_file(drop("signoff"), "stale, written just before the start");
        const ListenOutcome outcome = run([&] { overflow_the_queue(m_work / ".claude"); });
        // "... was written <t>, not after the listener started at <t>; ..."
        const std::string written_at = " was written ";
        const std::string started_at = ", not after the listener started at ";
        const auto written = m_err.find(written_at);
        const auto started = m_err.find(started_at);
        const auto end = m_err.find(';', started);
        ASSERT_NE(end, std::string::npos) << output();
        const auto drop_begin = written + written_at.size();
        const auto start_begin = started + started_at.size();
        const std::string drop_time = m_err.substr(drop_begin, started - drop_begin);
        const std::string start_time = m_err.substr(start_begin, end - start_begin);
        if (drop_time != start_time) {
            continue;
        }
        SCOPED_TRACE(output());
        EXPECT_EQ(outcome, ListenOutcome::timed_out);
        EXPECT_TRUE(recorded_kinds().empty());
        return;
    }
    GTEST_SKIP() << "no drop written just before the start had the start's own time";
}

/// CPU time that the calling thread has used.
std::chrono::microseconds thread_cpu_time() {
    struct rusage usage {};
    EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Without a timeout the listener sleeps in the kernel until an event comes: waiting costs it
// next to no CPU time, however long it waits.
TEST_F(ListenerRun, WaitingWithoutATimeoutCostsNoCpuTime) {
    ListenerConfig config{AgentName::parse("a1"),
                          m_work,
                          testing::sandbox_data(m_home.path()).data,
                          SetupMode::prepare,
                          std::nullopt,
                          std::chrono::seconds(0),
                          {}};
    const testing::CapturedStream out;
    const testing::CapturedStream err;
    constexpr auto k_wait = 600ms;
    std::chrono::microseconds cpu{};
    std::optional<ListenOutcome> outcome;
    std::thread listener([&] {
        const auto before = thread_cpu_time();
        outcome = run_listener(config, Streams{out.file(), err.file()});
        cpu = thread_cpu_time() - before;
    });
    std::this_thread::sleep_for(k_wait);
    write_file(drop("commune"), "ends the wait");
    listener.join();
    EXPECT_EQ(outcome, ListenOutcome::pulse_trigger);
    EXPECT_LT(cpu, k_wait / 4) << "the listener spun while it waited";
}

}  // namespace
}  // namespace vesk
