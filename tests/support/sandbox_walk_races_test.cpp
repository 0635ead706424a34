// The walk through a sandbox while the product changes it, and where the kernel refuses a call: a
// directory swapped for another between the look and the open, a directory moved away while the
// walk goes back up through "..", a directory or a link that cannot be opened or read. Each row
// walks in a forked child where a seccomp filter holds every directory the walk opens until a
// supervising thread has made the row's change, or refuses that open in the kernel's place: what
// would be a rare race happens every time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "refused_calls.hpp"
#include "sandbox_walk.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;
using testing::write_file;

/// The flags of every directory the walk opens (and of the home, which it opens by path).
constexpr std::uint32_t k_directory_open = O_PATH | O_DIRECTORY;

/// Installs, for the calling thread only, a filter that hands each directory open to a
/// supervisor; the descriptor the supervisor listens on, or -1.
int hold_directory_opens() {
    const testing::RefusedCall opens{SYS_openat, 0, 2, k_directory_open, k_directory_open};
    return testing::hold_calls({&opens, 1});
}

/// Where a row lays out its sandbox: the home, and where the walk goes.
struct Places {
    fs::path home;
};

struct RaceRow {
    const char* name;
    std::function<void(const Places&)> lay_out;
    /// The path walked, relative to the home.
    std::string target;
    /// Which of the walk's directory opens below the home (1: the first) the row holds.
    int held_open;
    /// What the product does while that open is held.
    std::function<void(const Places&)> meanwhile;
    /// The errno that open then fails with in the kernel's place; 0: it goes through.
    int refused_with;
    /// The refusal, with {home} for the home.
    std::string refusal;
};

/// A failed row names itself, not its bytes.
void PrintTo(const RaceRow& row, std::ostream* out) {
    *out << row.name;
}

/// How the supervision of a row's walk ended.
enum Supervised : int { k_held = 0, k_never_held = 3, k_change_failed = 4, k_no_answer = 5 };

/// Lets the held opens go through, one after another, until `done` is readable; before the
/// row's held open it makes the row's change, or refuses that open.
Supervised supervise(int listener, int done, const RaceRow& row, const Places& places) {
    Supervised end = k_never_held;
    for (int below_home = 0;;) {
        pollfd fds[] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return k_no_answer;
        }
        if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLIN) == 0) {
            return end;
        }
        seccomp_notif notice{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) {
            return k_no_answer;
        }
        seccomp_notif_resp answer{};
        answer.id = notice.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // The home itself is opened by its path; every open below it starts at a descriptor.
        if (static_cast<int>(notice.data.args[0]) != AT_FDCWD && ++below_home == row.held_open) {
            end = k_held;
            try {
                if (row.meanwhile) {
                    row.meanwhile(places);
                }
            } catch (const std::exception&) {
                end = k_change_failed;  // the exit code says so; the walk goes on regardless
            }
            if (row.refused_with != 0) {
                answer.flags = 0;
                answer.error = -row.refused_with;
            }
        }
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0) {
            return k_no_answer;
        }
    }
}

/// What the walk gave, as one line: its refusal, or where it got.
std::string outcome(const SandboxEntry& entry) {
    return entry.refusal.empty() ? "reached " + entry.path.string() : entry.refusal;
}

/// Reads what a child wrote to `from` until it closed it.
std::string read_all(int from) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(from, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string expanded(std::string pattern, const Places& places) {
    const std::string name = "{home}";
    for (auto at = pattern.find(name); at != std::string::npos; at = pattern.find(name, at)) {
        pattern.replace(at, name.size(), places.home.string());
        at += places.home.string().size();
    }
    return pattern;
}

/// <home>/a/b/up, a link to "../file.md": the walk to it enters a and b, then goes back up.
void lay_link_up(const Places& p) {
    fs::create_directories(p.home / "a" / "b");
    fs::create_directories(p.home / "c");
    write_file(p.home / "a" / "file.md", "inside");
    fs::create_symlink("../file.md", p.home / "a" / "b" / "up");
}

/// The change that swaps the places of `a` and `b`, two directories of the home.
std::function<void(const Places&)> swapped(const char* a, const char* b) {
    return [a, b](const Places& p) {
        if (::renameat2(AT_FDCWD, (p.home / a).c_str(), AT_FDCWD, (p.home / b).c_str(),
                        RENAME_EXCHANGE) != 0) {
            throw std::system_error(errno, std::generic_category(), "renameat2");
        }
    };
}

void lay_two_directories(const Places& p) {
    fs::create_directories(p.home / "data");
    fs::create_directories(p.home / "other");
    write_file(p.home / "data" / "file.md", "looked at");
    write_file(p.home / "other" / "file.md", "swapped in");
}

class SandboxWalkRaces : public ::testing::TestWithParam<RaceRow> {};

TEST_P(SandboxWalkRaces, RefusesWhatChangedOrCouldNotBeOpened) {
    const RaceRow& row = GetParam();
    const TempDir home = TempDir::create("walk-race-");
    const Places places{home.path()};
    row.lay_out(places);
    PipeEnds report = make_cloexec_pipe();

    const int end = testing::run_in_plain_child(k_safety_net, [&]() -> int {
        PipeEnds handed = make_cloexec_pipe();
        PipeEnds done = make_cloexec_pipe();
        // Started before the filter, which holds the calling thread's opens only: the
        // supervisor's own calls go through.
        Supervised supervised = k_no_answer;
        std::thread supervisor([&] {
            int listener = -1;
            if (::read(handed.read.get(), &listener, sizeof listener) == sizeof listener &&
                listener >= 0) {
                supervised = supervise(listener, done.read.get(), row, places);
            }
        });
        const int listener = hold_directory_opens();
        (void)::write(handed.write.get(), &listener, sizeof listener);
        const std::string line =
            listener < 0 ? std::string()
                         : outcome(walk_from_home(places.home, places.home / row.target));
        (void)write_all(done.write.get(), "x");  // the walk is over: the supervisor stops
        supervisor.join();
        if (listener < 0) {
            return testing::k_no_filter;
        }
        if (supervised != k_held) {
            return supervised;
        }
        return write_all(report.write.get(), line) == 0 ? 0 : 1;
    });
    report.write.reset();
    ASSERT_EQ(end, 0) << "77: no filter, 79: the walk threw, 3: it never made the row's open, "
                         "4: the row's change failed, 5: the supervisor could not answer, -1: "
                         "it did not end";
    EXPECT_EQ(read_all(report.read.get()), expanded(row.refusal, places));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SandboxWalkRaces,
    ::testing::Values(
        // The product swaps the directory the walk looked at for another one before it is opened:
        // the walk would read the other one's files under the name looked at.
        RaceRow{"directory_swapped_before_it_is_opened", lay_two_directories, "data/file.md", 1,
                swapped("data", "other"), 0,
                "{home}/data changed while the suite walked through it"},
        // The product moves the directory the walk stands in elsewhere before it goes up: ".."
        // would then lead to the new place, not to the directory the walk came through.
        RaceRow{"directory_moved_before_the_walk_goes_up", lay_link_up, "a/b/up", 3,
                [](const Places& p) { fs::rename(p.home / "a" / "b", p.home / "c" / "b"); }, 0,
                "{home}/a/b was moved while the suite walked through it (reached through the "
                "symbolic link {home}/a/b/up to \"../file.md\")"},
        RaceRow{"directory_cannot_be_opened", lay_two_directories, "data/file.md", 1, nullptr,
                EACCES, "{home}/data: " + error_text(EACCES)},
        RaceRow{"directory_above_cannot_be_opened", lay_link_up, "a/b/up", 3, nullptr, EIO,
                "{home}/a/b/..: " + error_text(EIO) +
                    " (reached through the symbolic link {home}/a/b/up to \"../file.md\")"},
        // A link to a directory ends in it: the walk goes back up to look at it in its parent,
        // and meanwhile the product swaps in another one.
        RaceRow{"directory_swapped_before_it_is_reached",
                [](const Places& p) {
                    fs::create_directories(p.home / "data" / "zor");
                    fs::create_directories(p.home / "data" / "other");
                    fs::create_symlink("data/zor/", p.home / ".zor");
                },
                ".zor", 3, swapped("data/zor", "data/other"), 0,
                "{home}/data/zor changed while the suite walked through it (reached through the "
                "symbolic link {home}/.zor to \"data/zor/\")"}),
    [](const ::testing::TestParamInfo<RaceRow>& row) { return std::string(row.param.name); });

// Without a place to swap, the rows above would walk to what they name: so they show the race.
TEST(SandboxWalkUndisturbed, EachRaceRowsSandboxIsWalkedWhenNothingChanges) {
    const TempDir home = TempDir::create("walk-race-");
    const Places places{home.path()};
    lay_two_directories(places);
    lay_link_up(places);
    EXPECT_EQ(outcome(walk_from_home(places.home, places.home / "data/file.md")),
              "reached " + (places.home / "data/file.md").string());
    EXPECT_EQ(outcome(walk_from_home(places.home, places.home / "a/b/up")),
              "reached " + (places.home / "a/file.md").string());
}

TEST(SandboxWalkRefused, ALinkThatCannotBeReadIsRefusedWithTheReason) {
    const TempDir home = TempDir::create("walk-race-");
    const Places places{home.path()};
    fs::create_directories(places.home / "data");
    write_file(places.home / "data" / "file.md", "inside");
    fs::create_symlink("file.md", places.home / "data" / "link.md");
    PipeEnds report = make_cloexec_pipe();
    const testing::RefusedCall refused[] = {{SYS_readlinkat, EIO}};
    const int end = testing::run_refusing(refused, k_safety_net, [&] {
        const std::string line =
            outcome(walk_from_home(places.home, places.home / "data" / "link.md"));
        return write_all(report.write.get(), line) == 0 ? 0 : 1;
    });
    report.write.reset();
    ASSERT_EQ(end, 0) << "77: no filter, 79: the walk threw, -1: it did not end";
    EXPECT_EQ(read_all(report.read.get()),
              (places.home / "data" / "link.md").string() + ": " + error_text(EIO));
}

TEST(SandboxWalkRefused, ADirectoryThatCannotBeHeldForTheCallerIsRefused) {
    const TempDir home = TempDir::create("walk-race-");
    const Places places{home.path()};
    write_file(places.home / "file.md", "inside");
    PipeEnds report = make_cloexec_pipe();
    // The walk hands the caller the home it holds as a duplicate, which the kernel refuses here.
    const testing::RefusedCall refused[] = {{SYS_fcntl, EMFILE, 1, ~0U, F_DUPFD_CLOEXEC}};
    const int end = testing::run_refusing(refused, k_safety_net, [&] {
        const std::string line = outcome(walk_from_home(places.home, places.home / "file.md"));
        return write_all(report.write.get(), line) == 0 ? 0 : 1;
    });
    report.write.reset();
    ASSERT_EQ(end, 0) << "77: no filter, 79: the walk threw, -1: it did not end";
    EXPECT_EQ(read_all(report.read.get()), places.home.string() + ": " + error_text(EMFILE));
}

TEST(SandboxWalkRefused, AFileOpenedButNotLookedAtSaysWhy) {
    const TempDir home = TempDir::create("walk-race-");
    write_file(home.path() / "file.md", "inside");
    const UniqueFd dir(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const auto seen = status_at(dir.get(), "file.md");
    ASSERT_TRUE(seen);
    const testing::RefusedCall refused[] = {{SYS_statx, EIO}};
    const int end = testing::run_refusing(refused, k_safety_net, [&] {
        const OpenedFile opened = open_reached(dir.get(), "file.md");
        const bool told = opened.error == EIO && opened.fd && !opened.status;
        return told && !opened.is_regular_file_seen(*seen) ? 0 : 1;
    });
    EXPECT_EQ(end, 0) << "1: the failed look was not told, 77: no filter, -1: it did not end";
}

}  // namespace
}  // namespace support
