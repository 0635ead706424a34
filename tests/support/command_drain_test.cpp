// The runner's last reads of an output, after the child has ended and what is left of its group
// has been killed: they take what is buffered, and they are bounded, since a process that left
// the group (a daemon) may hold the pipe and keep writing. Here a supervisor of the test's
// writes one byte into standard output's pipe while each read of it is held, so that every read
// finds more: the runner must still stop after its bound, with exactly that many bytes more.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "command.hpp"
#include "refused_calls.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using test_common::k_generous_limit;
using test_common::k_safety_net;

/// How many reads the runner makes of one output at most once the child has ended.
constexpr std::size_t k_drain_reads = 64;

/// Exit codes of the test's child besides 0 and those of run_in_plain_child().
enum DrainEnd : int {
    k_no_daemon = 2,
    k_no_feed = 3,
    k_too_few = 4,
    k_too_many = 5,
};

/// Lets every held read go on until `done` is readable; before a read of the pipe whose inode is
/// `pipe`, writes one byte into it through `feed`.
void feed_each_read(int listener, int done, ino_t pipe, int feed) {
    for (;;) {
        pollfd fds[] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // The held read then waits for ever: the test's bound ends the child.
        }
        if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLIN) == 0) {
            return;
        }
        seccomp_notif notice{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) {
            continue;  // The reader was interrupted before its call was taken: nothing to answer.
        }
        struct stat read_from {};
        // The descriptor of the held call is one of this process's: the threads share them.
        if (::fstat(static_cast<int>(notice.data.args[0]), &read_from) == 0 &&
            read_from.st_ino == pipe && S_ISFIFO(read_from.st_mode)) {
            static_cast<void>(::write(feed, "x", 1));  // a short count shows in the total
        }
        seccomp_notif_resp answer{};
        answer.id = notice.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0) {
            continue;  // The held call was interrupted and is gone; the next is answered.
        }
    }
}

/// The run of leave_grandchild --setsid, whose daemon holds both outputs, finished under the
/// supervisor: 0 when exactly k_drain_reads bytes came after the child's own output.
int drain_with_an_endless_writer() {
    Command command(LEAVE_GRANDCHILD_PATH);
    // Without a namespace the daemon outlives the kill at the end, as it does on a system that
    // offers none: the case this bound is for.
    command.args({"--setsid"}).pid_namespace(false).timeout(k_generous_limit);
    RunningCommand running = command.start();
    const bool started = running.wait_for(
        [](const RunOutcome& so_far) { return testing::grandchild_pid(so_far.stdout_bytes) > 0; },
        k_generous_limit);
    const pid_t daemon = testing::grandchild_pid(running.so_far().stdout_bytes);
    if (!started || daemon <= 0) {
        return k_no_daemon;
    }
    const std::size_t before = running.so_far().stdout_bytes.size();
    const UniqueFd feed(
        ::open(("/proc/" + std::to_string(daemon) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
    struct stat pipe {};
    if (!feed || ::fstat(feed.get(), &pipe) != 0) {
        ::kill(daemon, SIGKILL);
        return k_no_feed;
    }
    PipeEnds handed = make_cloexec_pipe();
    PipeEnds done = make_cloexec_pipe();
    // Started before the filter, which holds the calls of this thread: its own go through.
    std::thread supervisor([&] {
        int listener = -1;
        if (::read(handed.read.get(), &listener, sizeof listener) == sizeof listener &&
            listener >= 0) {
            feed_each_read(listener, done.read.get(), pipe.st_ino, feed.get());
        }
    });
    const testing::RefusedCall reads{SYS_read, 0};
    const int listener = testing::hold_calls({&reads, 1});
    static_cast<void>(::write(handed.write.get(), &listener, sizeof listener));
    if (listener < 0) {
        supervisor.join();
        ::kill(daemon, SIGKILL);
        return testing::k_no_filter;
    }
    const RunOutcome outcome = running.finish();
    static_cast<void>(::write(done.write.get(), "x", 1));
    supervisor.join();
    ::kill(daemon, SIGKILL);
    const std::size_t fed = outcome.stdout_bytes.size() - before;
    return fed < k_drain_reads ? k_too_few : fed > k_drain_reads ? k_too_many : 0;
}

TEST(CommandDrain, TheLastReadsOfAnOutputAreBoundedAndTakeWhatIsThere) {
    const int end = testing::run_in_plain_child(k_safety_net, drain_with_an_endless_writer);
    if (end == testing::k_no_filter) {
        GTEST_SKIP() << "this kernel hands no system call to a supervisor";
    }
    ASSERT_NE(end, testing::k_did_not_end)
        << "the run did not end within " << k_safety_net.count() << " s: its last reads went on";
    EXPECT_EQ(end, 0) << "2: no daemon, 3: its pipe could not be fed, 4: fewer than "
                      << k_drain_reads << " reads after the end, 5: more; over 128: a signal";
}

}  // namespace
}  // namespace support
