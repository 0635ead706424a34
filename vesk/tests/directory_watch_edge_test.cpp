// The directory watch on its less common paths: waits interrupted by signals, several events
// in one read, lost events, a directory moved in, timeouts out of poll's range, and the calls
// that fail (a symlink loop, no descriptor left, a poll the descriptor limit refuses).

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_limit.hpp"
#include "directory_watch.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

/// Sends `count` SIGUSR1 to one thread, one every millisecond, through a handler that does
/// nothing: each one that lands in poll makes it fail with EINTR (poll is never restarted).
class Interruptions {
  public:
    Interruptions(pthread_t target, int count) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &m_previous);
        m_thread = std::thread([target, count] {
            for (int i = 0; i < count; ++i) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    Interruptions(const Interruptions&) = delete;
    Interruptions& operator=(const Interruptions&) = delete;
    ~Interruptions() {
        m_thread.join();
        ::sigaction(SIGUSR1, &m_previous, nullptr);
    }

  private:
    struct sigaction m_previous {};
    std::thread m_thread;
};

std::vector<std::string> names_of(const std::vector<WatchEvent>& events) {
    std::vector<std::string> names;
    for (const WatchEvent& e : events) {
        names.push_back(e.name);
    }
    return names;
}

TEST(DirectoryWatchEdges, WaitsThroughInterruptionsForTheEvent) {
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    std::vector<WatchEvent> events;
    {
        const Interruptions signals(::pthread_self(), 50);
        std::thread writer([&] {
            std::this_thread::sleep_for(100ms);
            write_file(dir.path() / "a1-commune.md", "x");
        });
        events = watch.wait(10s);
        writer.join();
    }
    EXPECT_EQ(names_of(events), std::vector<std::string>{"a1-commune.md"});
}

TEST(DirectoryWatchEdges, InterruptedWaitWithNothingHappeningStillEnds) {
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    const Interruptions signals(::pthread_self(), 5);
    // Each interruption starts the 50 ms again; the wait ends once they stop.
    EXPECT_TRUE(watch.wait(50ms).empty());
}

TEST(DirectoryWatchEdges, NegativeTimeoutDoesNotWait) {
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    EXPECT_TRUE(watch.wait(-5ms).empty());
}

TEST(DirectoryWatchEdges, WaitLongerThanPollCanSayStillWaits) {
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        write_file(dir.path() / "a1-signoff.md", "x");
    });
    // 2^32 + 1 ms, cut to an int, would be a 1 ms wait.
    const auto events = watch.wait(std::chrono::milliseconds((1LL << 32) + 1));
    writer.join();
    EXPECT_EQ(names_of(events), std::vector<std::string>{"a1-signoff.md"});
}

TEST(DirectoryWatchEdges, EventsReadTogetherComeInTheOrderTheyHappened) {
    TempDir dir;
    DirectoryWatch watch;
    const auto wd = watch.add(dir.path(), DirectoryWatch::Interest::files);
    ASSERT_TRUE(wd.has_value());
    // Names of every length up to the longest a file can have, so that each event's padded
    // name is stepped over exactly; more events than one read takes.
    std::vector<std::string> written;
    for (const std::size_t length :
         {1, 15, 16, 17, 100, 255, 2, 31, 32, 33, 254, 3, 64, 65, 128, 200, 4, 5, 6, 7}) {
        std::string name(length, static_cast<char>('a' + written.size() % 26));
        write_file(dir.path() / name, "x");
        written.push_back(name);
    }
    std::vector<WatchEvent> events = watch.wait(5s);
    EXPECT_EQ(names_of(events), written);
    for (const WatchEvent& e : events) {
        EXPECT_EQ(e.kind, WatchEventKind::file_written);
        EXPECT_EQ(e.watch, *wd);
    }
}

TEST(DirectoryWatchEdges, LostEventsAreReportedAsOverflow) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit > 100000) {
        GTEST_SKIP() << "the kernel's event queue is too long to fill here: " << limit;
    }
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    for (long i = 0; i <= limit; ++i) {
        write_file(dir.path() / std::to_string(i), "");
    }
    const auto events = watch.wait(5s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, WatchEventKind::overflow);
    EXPECT_EQ(events.back().name, "");
    EXPECT_EQ(static_cast<long>(events.size()), limit + 1);
}

TEST(DirectoryWatchEdges, DirectoryMovedInIsReportedAsCreated) {
    TempDir dir;
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(dir.path() / "staged");
    std::filesystem::create_directory(work);
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(work, DirectoryWatch::Interest::subdirectories));
    write_file(work / "a-file", "x");  // a subdirectory watch does not report files written
    std::filesystem::rename(dir.path() / "staged", work / ".claude");
    const auto events = watch.wait(5s);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, WatchEventKind::directory_created);
    EXPECT_EQ(events[0].name, ".claude");
}

TEST(DirectoryWatchEdges, WatchedDirectoryMovedAwayEndsItsWatch) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "watched");
    DirectoryWatch watch;
    const auto wd = watch.add(dir.path() / "watched", DirectoryWatch::Interest::files);
    ASSERT_TRUE(wd.has_value());
    std::filesystem::rename(dir.path() / "watched", dir.path() / "elsewhere");
    const auto events = watch.wait(5s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, WatchEventKind::watch_gone);
    EXPECT_EQ(events[0].watch, *wd);
}

// The start-time probe is a file too: a watch may report it, but never under a drop's name.
TEST(DirectoryWatchEdges, FileClockProbeNeverLooksLikeADrop) {
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    file_clock_now(dir.path());
    for (const WatchEvent& e : watch.wait(100ms)) {
        EXPECT_EQ(e.kind, WatchEventKind::file_written);
        EXPECT_EQ(e.name.rfind('#', 0), 0U) << e.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DirectoryWatchEdges, SymlinkLoopIsAnErrorNamingThePath) {
    TempDir dir;
    const auto loop = dir.path() / "loop";
    std::filesystem::create_symlink("loop", loop);
    DirectoryWatch watch;
    try {
        watch.add(loop, DirectoryWatch::Interest::files);
        FAIL() << "watched a symlink loop";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
        EXPECT_NE(std::string(e.what()).find("inotify_add_watch " + loop.string()),
                  std::string::npos)
            << e.what();
    }
}

TEST(DirectoryWatchEdges, NoDescriptorLeftIsAnError) {
    if (testing::k_sanitized) {
        GTEST_SKIP() << testing::k_sanitized_skip_reason;
    }
    const testing::NoNewDescriptors none;
    try {
        DirectoryWatch watch;
        FAIL() << "made a watch without a descriptor";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EMFILE);
    }
}

TEST(DirectoryWatchEdges, PollThatFailsIsAnError) {
    if (testing::k_sanitized) {
        GTEST_SKIP() << testing::k_sanitized_skip_reason;
    }
    TempDir dir;
    DirectoryWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), DirectoryWatch::Interest::files));
    // poll refuses to watch more descriptors than the limit allows, even already open ones.
    const testing::NoNewDescriptors none;
    try {
        watch.wait(0ms);
        FAIL() << "a failed poll read as nothing happening";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }
}

}  // namespace
}  // namespace vesk
