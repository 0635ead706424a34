// The process bound on its own: RLIMIT_NPROC becomes exactly the tasks of the user (every
// thread of every one of its processes, as /proc shows them, the caller included) plus the
// headroom, and a lower soft or hard limit already in force stays. The count runs as a user of
// its own, who runs nothing but the caller and the helpers it starts, so the figure is known.

#include "process_bound.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "refused_calls.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;

/// The first of the users the rows run as, one per row and per registration of the tests (CTest
/// runs them at once), apart from those of the forking product's test.
constexpr uid_t k_first_user = 4270;

uid_t user_of(uid_t row) {
    const char* off = std::getenv("FILE_DROP_SUITE_CONTAINMENT_OFF");
    const bool second_registration = off != nullptr && *off != '\0';
    return k_first_user + 2 * row + (second_registration ? 1 : 0);
}

/// The caller, two helpers of one thread and one of three: six tasks.
constexpr long k_tasks = 6;
constexpr unsigned k_headroom = 100;
constexpr rlim_t k_cap = k_tasks + k_headroom;

/// Processes of `uid` on the machine.
bool user_runs_anything(uid_t uid) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string key; status >> key;) {
            long real = -1;
            if (key == "Uid:" && status >> real && real == static_cast<long>(uid)) {
                return true;
            }
        }
    }
    return false;
}

/// A helper of the caller's user with `threads` threads, each blocked until `hold` ends (the
/// helper is killed before that); says it is ready by a byte on `ready`.
pid_t start_helper(int threads, const PipeEnds& hold, const PipeEnds& ready) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i) {
        others.emplace_back([&hold] {
            char byte = 0;
            static_cast<void>(::read(hold.read.get(), &byte, 1));
        });
    }
    const char byte = 1;
    if (::write(ready.write.get(), &byte, 1) != 1) {
        ::_exit(1);
    }
    char held = 0;
    static_cast<void>(::read(hold.read.get(), &held, 1));
    ::_exit(0);
}

/// The exit code of a row whose limits are above those in force, where this process may not
/// raise them (no CAP_SYS_RESOURCE, as in a container).
constexpr int k_cannot_raise = 5;

struct Seen {
    int error = -1;
    rlim_t soft = 0;
    rlim_t hard = 0;
};

struct LimitRow {
    const char* name;
    rlim_t soft_before;
    rlim_t hard_before;
    rlim_t soft_after;
    rlim_t hard_after;
    uid_t user;  // which of the users (user_of)
};

/// As the user `user` with the limits of `row` in force and the helpers running, bounds its
/// processes and writes what it gave and the limits then to `said`.
int bound_among_helpers(const LimitRow& row, uid_t user, int said) {
    const rlimit before{row.soft_before, row.hard_before};
    if (::setrlimit(RLIMIT_NPROC, &before) != 0) {
        return k_cannot_raise;
    }
    if (!testing::become_user(user)) {
        return 3;
    }
    const PipeEnds hold = make_cloexec_pipe();
    const PipeEnds ready = make_cloexec_pipe();
    std::array<pid_t, 3> helpers{};
    const std::array<int, 3> threads = {1, 1, 3};
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        helpers[i] = start_helper(threads[i], hold, ready);
        if (helpers[i] < 0) {
            return 4;
        }
    }
    char bytes[3] = {};
    const bool all_ready = ::read(ready.read.get(), bytes, 1) == 1 &&
                           ::read(ready.read.get(), bytes + 1, 1) == 1 &&
                           ::read(ready.read.get(), bytes + 2, 1) == 1;
    Seen seen;
    // As an interrupted call earlier may leave it: no call that worked is taken for one.
    errno = EINTR;
    seen.error = all_ready ? bound_processes(k_headroom) : -2;
    rlimit after{};
    ::getrlimit(RLIMIT_NPROC, &after);
    seen.soft = after.rlim_cur;
    seen.hard = after.rlim_max;
    for (const pid_t helper : helpers) {
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
    }
    return ::write(said, &seen, sizeof seen) == sizeof seen ? 0 : 2;
}

class ProcessBound : public ::testing::TestWithParam<LimitRow> {};

TEST_P(ProcessBound, IsTheUsersTasksPlusTheHeadroomUnlessALowerLimitIsInForce) {
    const LimitRow& row = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot become a user who runs nothing else";
    }
    const uid_t user = user_of(row.user);
    if (user_runs_anything(user)) {
        GTEST_SKIP() << "the user " << user << " runs processes here already";
    }
    const PipeEnds said = make_cloexec_pipe();
    const int end = testing::run_in_plain_child(
        k_safety_net, [&] { return bound_among_helpers(row, user, said.write.get()); });
    if (end == k_cannot_raise) {
        GTEST_SKIP() << "cannot raise RLIMIT_NPROC to the row's limits here (no CAP_SYS_RESOURCE)";
    }
    ASSERT_EQ(end, 0) << "3: cannot become the user; 4: cannot start a helper; 2: cannot report";
    Seen seen;
    ASSERT_EQ(::read(said.read.get(), &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen.error, 0);
    EXPECT_EQ(seen.soft, row.soft_after);
    EXPECT_EQ(seen.hard, row.hard_after);
}

// A process whose status cannot be opened (it ended between the listing and the open) counts
// for nothing: here every status is refused, the caller's and the helpers' too.
TEST(ProcessBoundUnreadable, AProcessWhoseStatusCannotBeOpenedCountsForNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot become a user who runs nothing else";
    }
    const LimitRow row{"unreadable", 301, 302, k_headroom, k_headroom, 7};
    const uid_t user = user_of(row.user);
    if (user_runs_anything(user)) {
        GTEST_SKIP() << "the user " << user << " runs processes here already";
    }
    // The status files' open, alone of the count's opens without O_DIRECTORY.
    const testing::RefusedCall refused{SYS_openat, EACCES, 2, ~0U, O_RDONLY | O_CLOEXEC};
    const PipeEnds said = make_cloexec_pipe();
    const int end = testing::run_refusing(std::span(&refused, 1), k_safety_net, [&] {
        return bound_among_helpers(row, user, said.write.get());
    });
    ASSERT_NE(end, testing::k_no_filter) << "no seccomp filter";
    ASSERT_EQ(end, 0) << "3: cannot become the user; 4: cannot start a helper; 2: cannot report";
    Seen seen;
    ASSERT_EQ(::read(said.read.get(), &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen.error, 0);
    EXPECT_EQ(seen.soft, rlim_t{k_headroom});
    EXPECT_EQ(seen.hard, rlim_t{k_headroom});
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ProcessBound,
    ::testing::Values(LimitRow{"none", RLIM_INFINITY, RLIM_INFINITY, k_cap, k_cap, 0},
                      LimitRow{"hard_above", 301, 302, k_cap, k_cap, 1},
                      LimitRow{"hard_just_above", k_cap + 1, k_cap + 1, k_cap, k_cap, 2},
                      LimitRow{"hard_at_the_cap", k_cap, k_cap, k_cap, k_cap, 3},
                      LimitRow{"hard_below", 50, 50, 50, 50, 4},
                      LimitRow{"soft_below", 30, RLIM_INFINITY, 30, k_cap, 5},
                      LimitRow{"soft_below_hard_above", 40, 303, 40, k_cap, 6}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace support
