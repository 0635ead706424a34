// The built vesk under concurrency: several listeners for one agent at once, a listener and
// psyche downloads at once, and a psyche spool that another process holds locked for a while.
// Every wait here is on an event (a status line, an inotify event, a child's exit), with a
// generous limit only as a safety net.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "contains.hpp"
#include "fd.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test_common::contains;
using testing::ChildProcess;
using testing::k_safety_net;
using testing::OutputSoFar;
using testing::TempDir;
using testing::write_file;

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

/// An exclusive write lock on an SQLite database, held by this process from construction until
/// release() or destruction: what another process sees while, say, the agent is writing.
class SpoolWriteLock {
  public:
    explicit SpoolWriteLock(const std::filesystem::path& db) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        m_db.reset(raw);
        if (rc != SQLITE_OK) {
            throw std::runtime_error("cannot open " + db.string());
        }
        exec("BEGIN EXCLUSIVE");
    }

    /// Ends the transaction, so that waiting writers go on.
    void release() {
        if (m_db) {
            exec("COMMIT");
            m_db.reset();
        }
    }

  private:
    void exec(const char* sql) {
        if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(fmt::format("{}: {}", sql, sqlite3_errmsg(m_db.get())));
        }
    }

    struct Closer {
        // Closing ends an open transaction by rolling it back, which is all a test needs.
        void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Closer> m_db;
};

/// Reports when some other process closes a file in `dir` that it only read: the sign that a
/// listener has read a drop and goes on to record it.
class ReadWatch {
  public:
    explicit ReadWatch(const std::filesystem::path& dir)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!m_fd.valid() || ::inotify_add_watch(m_fd.get(), dir.c_str(), IN_CLOSE_NOWRITE) < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify");
        }
    }

    /// Whether `name` was closed after reading within `limit`.
    bool wait_for_read(const std::string& name, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            struct pollfd pfd {
                m_fd.get(), POLLIN, 0
            };
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;  // EINTR or nothing yet: the deadline above ends the wait
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) {
                    return true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    Fd m_fd;
};

class Concurrency : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_work / ".claude"); }

    [[nodiscard]] std::filesystem::path drop(const char* kind) const {
        return testing::drop_path(m_work, kind);
    }
    [[nodiscard]] std::filesystem::path psyche_spool() const {
        return testing::sandbox_data(m_home.path()).psyche_spool();
    }
    [[nodiscard]] std::filesystem::path live_context() const {
        return testing::sandbox_data(m_home.path()).live_context();
    }
    [[nodiscard]] std::vector<std::string> psyche_bodies() const {
        return testing::pending_bodies(psyche_spool());
    }
    [[nodiscard]] std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) const {
        return std::make_unique<ChildProcess>(testing::vesk_argv(args), m_work,
                                              testing::sandbox_env(m_home.path()));
    }
    [[nodiscard]] std::unique_ptr<ChildProcess> start_listener() const {
        return start({"poll", "a1", "listen", "--setup", "--timeout", "20000"});
    }
    /// Creates both spools, as a first listener run would.
    void prepare_spools() const {
        const auto r = testing::run_vesk({"poll", "a1", "listen", "--setup", "--timeout", "0"},
                                         m_work, testing::sandbox_env(m_home.path()));
        ASSERT_EQ(r.exit_code, 3) << r.err;
    }

    TempDir m_home;
    std::filesystem::path m_work = m_home.path() / "work";
};

class ListenersForOneAgent : public Concurrency,
                             public ::testing::WithParamInterface<std::size_t> {};

// Both (all) listeners run; the drop is recorded once, by whichever takes the spool's write lock
// first, and every other listener says it was already recorded and goes on listening. They start
// together on a fresh data directory, so their setups race too.
TEST_P(ListenersForOneAgent, RecordEachDropOnce) {
    const std::size_t count = GetParam();
    std::vector<std::unique_ptr<ChildProcess>> listeners;
    for (std::size_t i = 0; i < count; ++i) {
        listeners.push_back(start_listener());
    }
    for (auto& listener : listeners) {
        ASSERT_TRUE(listener->wait_for_stdout("LISTENING agent=a1", k_safety_net));
    }
    write_file(drop("commune"), "for whoever listens");

    std::vector<std::size_t> still_listening;
    std::size_t triggered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(fmt::format("listener {}", i));
        const bool took_it = listeners[i]->wait_for_output(
            [](const OutputSoFar& so_far) {
                return contains(so_far.out, "PULSE_TRIGGER") ||
                       contains(so_far.err, "already recorded as event 1");
            },
            k_safety_net);
        ASSERT_TRUE(took_it);
        if (listeners[i]->wait_for_stdout("PULSE_TRIGGER", 0ms)) {
            ++triggered;
            const auto done = listeners[i]->finish(k_safety_net);
            EXPECT_EQ(done.exit_code, 0) << done.err;
            EXPECT_TRUE(contains(done.out, "PULSE_TRIGGER agent=a1 psyche=a1-psyche event=1"))
                << done.out;
        } else {
            still_listening.push_back(i);
        }
    }
    EXPECT_EQ(triggered, 1U);

    // A signoff ends the others: it too is recorded once, and each of them tears down.
    write_file(drop("signoff"), "all done");
    std::size_t recorded_earlier = 0;
    for (const std::size_t i : still_listening) {
        SCOPED_TRACE(fmt::format("listener {}", i));
        const auto r = listeners[i]->finish(k_safety_net);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "SIGNOFF agent=a1 psyche=a1-psyche event=2")) << r.out;
        EXPECT_FALSE(contains(r.out, "PULSE_TRIGGER")) << r.out;
        recorded_earlier += contains(r.err, "recorded by an earlier run") ? 1 : 0;
    }
    EXPECT_EQ(recorded_earlier, still_listening.size() - 1);

    const auto bodies = psyche_bodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_TRUE(contains(bodies[0], R"(kind="commune")")) << bodies[0];
    EXPECT_TRUE(contains(bodies[0], ">for whoever listens</event>")) << bodies[0];
    EXPECT_TRUE(contains(bodies[1], R"(kind="signoff")")) << bodies[1];
}

INSTANTIATE_TEST_SUITE_P(Count, ListenersForOneAgent, ::testing::Values(2U, 6U));

// A listener and several psyche downloads take the same commune at once: the listener records it
// once, and every download appends its whole section without another one inside it.
TEST_F(Concurrency, ListenerAndPsycheDownloadsAtOnce) {
    constexpr std::size_t k_downloads = 4;
    // Large enough that the kernel may split one append into several writes.
    std::string body;
    for (int line = 0; body.size() < 900 * 1024; ++line) {
        body += fmt::format("line {:06} of a long commune\n", line);
    }
    auto listener = start_listener();
    ASSERT_TRUE(listener->wait_for_stdout("LISTENING agent=a1", k_safety_net));
    write_file(drop("commune"), body);
    std::vector<std::unique_ptr<ChildProcess>> downloads;
    for (std::size_t i = 0; i < k_downloads; ++i) {
        downloads.push_back(start({"live", "psyche-download", "a1"}));
    }

    std::string section;
    for (auto& download : downloads) {
        const auto r = download->finish(20s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(r.out.starts_with("## Pending Commune (written ")) << r.out.substr(0, 80);
        ASSERT_TRUE(r.out.ends_with("\n" + body + "\n")) << "download output is cut";
        if (section.empty()) {
            section = r.out;
        }
        EXPECT_EQ(r.out, section);
    }
    std::string expected;
    for (std::size_t i = 0; i < k_downloads; ++i) {
        expected += section;
    }
    const std::string context = testing::read_file(live_context());
    EXPECT_EQ(count_of(context, "## Pending Commune"), k_downloads);
    EXPECT_TRUE(context == expected) << "the appends interleaved";

    const auto r = listener->finish(k_safety_net);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "PULSE_TRIGGER agent=a1 psyche=a1-psyche event=1")) << r.out;
    const auto bodies = psyche_bodies();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_TRUE(bodies[0].ends_with(">" + body + "</event>")) << "event body is cut";
    // The download leaves the drop in place.
    EXPECT_EQ(testing::read_file(drop("commune")), body);
}

struct LockedSpoolCase {
    const char* name;
    bool drop_before_start;  ///< the listener finds the drop at its first look, else it arrives
};

void PrintTo(const LockedSpoolCase& row, std::ostream* os) {
    *os << row.name;
}

class LockedSpool : public Concurrency, public ::testing::WithParamInterface<LockedSpoolCase> {};

// Another process holds the psyche spool's write lock while the listener has a commune to
// record: the listener waits (its busy timeout is far longer than the hold), prints nothing in
// the meantime, and records the event once the lock is gone.
TEST_P(LockedSpool, ListenerWaitsAndLosesNothing) {
    prepare_spools();
    ReadWatch reads(m_work / ".claude");
    std::unique_ptr<ChildProcess> listener;
    std::optional<SpoolWriteLock> lock;
    if (GetParam().drop_before_start) {
        // The listener reads the drop and then waits already while opening the spool.
        lock.emplace(psyche_spool());
        write_file(drop("commune"), "written while the spool was locked");
        listener = start_listener();
    } else {
        listener = start_listener();
        ASSERT_TRUE(listener->wait_for_stdout("LISTENING agent=a1", k_safety_net));
        lock.emplace(psyche_spool());
        write_file(drop("commune"), "written while the spool was locked");
    }
    // Once the listener has read the drop, all that is left is to record it, which the lock
    // holds up.
    ASSERT_TRUE(reads.wait_for_read("a1-commune.md", k_safety_net));
    // The hold itself: the listener must neither trigger nor give up while it lasts.
    const bool ended_while_locked = listener->wait_for_output(
        [](const OutputSoFar& so_far) {
            return contains(so_far.out, "PULSE_TRIGGER") || contains(so_far.err, "vesk:");
        },
        1500ms);
    EXPECT_FALSE(ended_while_locked);
    EXPECT_TRUE(psyche_bodies().empty());
    lock->release();

    const auto r = listener->finish(k_safety_net);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "PULSE_TRIGGER agent=a1 psyche=a1-psyche event=1")) << r.out;
    EXPECT_EQ(r.err, "");
    const auto bodies = psyche_bodies();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_TRUE(contains(bodies[0], ">written while the spool was locked</event>")) << bodies[0];
}

std::string locked_case_name(const ::testing::TestParamInfo<LockedSpoolCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(When, LockedSpool,
                         ::testing::Values(LockedSpoolCase{"drop_at_first_look", true},
                                           LockedSpoolCase{"drop_while_listening", false}),
                         locked_case_name);

}  // namespace
}  // namespace vesk
