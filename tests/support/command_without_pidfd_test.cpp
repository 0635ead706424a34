// The runner on a kernel without pidfd_open (before Linux 5.3): it waits for a direct child by
// polling instead, and must reach the same outcomes. Shown in a forked child of ours whose
// pidfd_open is refused with ENOSYS by a seccomp filter, as such a kernel would answer.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "command.hpp"
#include "pidfd.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;
using test_common::k_safety_net;

/// Makes pidfd_open fail with ENOSYS in this process and every process it starts. The new system
/// calls share one number on every architecture, so the filter need not check which one it is.
bool refuse_pidfd_open() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

/// Exit codes of the forked child below, besides what `check` gives.
constexpr int k_no_filter = 77;
constexpr int k_pidfd_not_refused = 78;
constexpr int k_run_threw = 79;

struct Row {
    const char* name;
    // Runs in the child under the filter; 0 when the run's outcome is right.
    std::function<int()> check;
};

class CommandWithoutPidfd : public ::testing::TestWithParam<Row> {};

TEST_P(CommandWithoutPidfd, ReachesTheSameOutcome) {
    const Row& row = GetParam();
    // A plain fork, not a ForkedChild: the run in the child takes the registry's lock, which a
    // ForkedChild holds across its fork. The test's process runs no other thread at this point.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        int end = k_run_threw;
        if (!refuse_pidfd_open()) {
            end = k_no_filter;
        } else if (open_pidfd(::getpid()).valid() || errno != ENOSYS) {
            end = k_pidfd_not_refused;
        } else {
            try {
                end = row.check();
            } catch (...) {
                end = k_run_threw;  // the exit code tells the parent
            }
        }
        ::_exit(end);
    }
    // A runner that loops where it should give up never ends: bounded here, not by ctest.
    const bool ended = wait_until_ended(pid, k_safety_net);
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(ended) << "the run in the child did not end within " << k_safety_net.count()
                       << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_NE(WEXITSTATUS(status), k_no_filter) << "no seccomp filter";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "78: pidfd_open not refused, 79: the run threw; otherwise the row's own code";
}

RunOutcome run_direct(Command& command) {
    command.pid_namespace(false);
    return command.run_and_capture();
}

const Row k_rows[] = {
    {"exit_code",
     [] {
         Command command(EXIT_WITH_PATH);
         command.args({"exit", "3"}).timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.exit_code == 3 && !outcome.hit_time_limit ? 0 : 1;
     }},
    {"signal",
     [] {
         Command command(EXIT_WITH_PATH);
         command.args({"signal", "9"}).timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.term_signal == 9 && !outcome.exit_code ? 0 : 1;
     }},
    {"output_then_time_limit",
     [] {
         Command command(PRINT_THEN_HANG_PATH);
         command.args({"out", "err"}).timeout(300ms);
         const RunOutcome outcome = run_direct(command);
         return outcome.hit_time_limit && outcome.stdout_bytes == "out" &&
                        outcome.stderr_bytes == "err"
                    ? 0
                    : 1;
     }},
    {"late_output_in_the_grace",
     [] {
         Command command(LEAVE_LATE_WRITER_PATH);
         command.timeout(k_generous_limit);
         const RunOutcome outcome = run_direct(command);
         return outcome.exit_code == 0 && outcome.stdout_bytes == "late output\n" ? 0 : 1;
     }},
    // Reaped by someone else: waitid fails with ECHILD, which is an error, not a reason to wait
    // on.
    {"reaped_elsewhere",
     [] {
         Command command(EXIT_WITH_PATH);
         command.args({"exit", "3"}).pid_namespace(false).timeout(k_generous_limit);
         RunningCommand run = command.start();
         int status = 0;
         if (::waitpid(run.pid(), &status, 0) != run.pid()) {
             return 2;
         }
         try {
             run.finish();
         } catch (const std::system_error& e) {
             return e.code() == std::errc::no_child_process ? 0 : 3;
         }
         return 1;
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandWithoutPidfd, ::testing::ValuesIn(k_rows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace support
