#pragma once

// Small helpers shared by the support tests. The error assertions (EXPECT_SYSTEM_ERROR) are
// the project's common ones, from tests/test_common.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expect_error.hpp"
#include "run_test_helpers.hpp"
#include "pidfd.hpp"
#include "unique_fd.hpp"

namespace support::testing {

/// Becomes the user `uid`, with the group of the same number and no others, as a runner that is
/// not root does, without an exec: for a forked child of a test that runs as root. The change of
/// ids leaves the process, and what it starts, not dumpable, which would keep its children's
/// /proc files (their identity maps among them) root's: it is made dumpable again. False when a
/// step fails.
inline bool become_user(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

/// Whether an ordinary user (nobody) may make a user namespace here: not in a chroot, not where a
/// sysctl or a security module forbids it. Asked once, of util-linux's unshare run through
/// setpriv; false when either is missing. For tests that run as nobody while the tests run as
/// root.
inline bool user_namespaces_for_nobody() {
    static const bool allowed = [] {
        if (!std::filesystem::exists("/usr/bin/setpriv") ||
            !std::filesystem::exists("/usr/bin/unshare")) {
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", "/usr/bin/unshare", "--user", "--pid", "--fork", "/bin/true",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return allowed;
}

/// Whether this process's user may have a mount namespace of its own whose mounts reach nothing
/// outside, as the suite makes one for its sandboxes' file systems: root makes a plain one and
/// turns its mounts into slaves (refused in a chroot, whose root is no mount), another user one
/// with a user namespace of its own. Asked once, of the kernel directly in a child, not of the
/// code under test; for tests whose expectations depend on the machine.
inline bool private_mount_namespaces_here() {
    static const bool allowed = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const bool root = ::geteuid() == 0;
            if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                ::_exit(1);
            }
            ::_exit(::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 ? 0 : 2);
        }
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return allowed;
}

/// Moves this process, once, into a mount namespace of its own in which mounts do not propagate,
/// so that a test's mounts are seen by nothing else; gives 0, or the errno of what failed. Call
/// it before making the directories a test mounts into: a directory pinned in one mount
/// namespace is on another mount, by its id, once the process has moved to a new one, and its
/// removal would then leave it in place. Needs root; as anyone else it does nothing and gives 0.
inline int enter_own_mount_namespace() {
    static const int error = [] {
        if (::geteuid() != 0) {
            return 0;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return errno;
        }
        return 0;
    }();
    return error;
}

/// Waits, at most `bound` (a safety net), for the process `pid` to end; a zombie counts as
/// ended. No sleeping: a pidfd polls readable once the process has ended.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds bound) {
    return wait_until_ended(pid, bound);
}

/// The pid in the "grandchild <pid>" line of leave_grandchild's output, or -1.
inline pid_t grandchild_pid(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        int pid = -1;
        if (words >> word >> pid && word == "grandchild") {
            return pid;
        }
    }
    return -1;
}

/// Writes `text` as the whole of the file at `path`; fails the test when the file is not there.
inline void write_file(const std::filesystem::path& path, const char* text) {
    std::ofstream(path) << text;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

/// The errno of the std::system_error that `run` throws while this process can open no further
/// descriptor (its soft limit lowered to the lowest free number), or 0 when it throws none. The
/// limit is back before the result is looked at; the test fails when it cannot be lowered.
template <typename Run>
int system_error_without_descriptors(Run&& run) {
    rlimit limits{};
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || lowest_free < 0) {
        ADD_FAILURE() << "cannot find the descriptors in use: " << std::strerror(errno);
        return 0;
    }
    ::close(lowest_free);
    rlimit exhausted = limits;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &exhausted) != 0) {
        ADD_FAILURE() << "cannot lower the descriptor limit: " << std::strerror(errno);
        return 0;
    }
    std::exception_ptr thrown;
    try {
        run();
    } catch (...) {
        // Looked at once the limit is back: the sanitizers' type checks of the error need
        // descriptors of their own.
        thrown = std::current_exception();
    }
    // Raising the soft limit back to where it was is always allowed.
    ::setrlimit(RLIMIT_NOFILE, &limits);
    if (!thrown) {
        return 0;
    }
    try {
        std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw another kind of error: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "threw something that is not a std::exception";
    }
    return 0;
}

/// The process id of the parent of `pid`, from /proc; -1 when it cannot be read.
inline pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, its last ')' ends it.
    const std::size_t end = line.rfind(')');
    std::istringstream rest(end == std::string::npos ? std::string() : line.substr(end + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

/// The exit code of a plain child (start_plain_child) whose `body` threw.
constexpr int k_body_threw = 79;
/// What end_of_child() gives when the child did not end within its bound (it is killed).
constexpr int k_did_not_end = -1;

/// Forks a plain child of ours (not a ForkedChild, which holds the registry's lock across its
/// fork: a run in the child takes it) that runs `body` and _exits with its result, or with
/// k_body_threw; -1 when no child can be made. The test's process must run no other thread at
/// this point: after the fork, `body` runs as in any single-threaded child.
template <typename Body>
pid_t start_plain_child(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int end = k_body_threw;
        try {
            end = body();
        } catch (...) {
            // The exit code tells the parent.
        }
        ::_exit(end);
    }
    return pid;
}

/// Waits for `pid`, a child of ours (or one this subreaper adopted), and reaps it: its exit
/// code, 128 + the signal that ended it, or k_did_not_end once `bound` has passed (the child is
/// killed then). A child that hangs or loops is thus the test's failure, not ctest's timeout.
inline int end_of_child(pid_t pid, std::chrono::milliseconds bound) {
    const bool ended = wait_until_ended(pid, bound);
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        return k_did_not_end;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Runs `body` in a plain forked child (start_plain_child) and gives how it ended (end_of_child).
template <typename Body>
int run_in_plain_child(std::chrono::milliseconds bound, Body&& body) {
    const pid_t pid = start_plain_child(std::forward<Body>(body));
    return pid < 0 ? k_did_not_end : end_of_child(pid, bound);
}

}  // namespace support::testing
