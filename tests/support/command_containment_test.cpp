// Where a run's child runs: in a PID namespace of its own (and a user namespace when we are not
// root) with its own ids and ordinary signal semantics, or as our direct child where namespaces
// are switched off; what its outcome is; and that its writes are confined when asked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "child_process.hpp"
#include "command.hpp"
#include "containment.hpp"
#include "pidfd.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;

/// The user a test that must not run as root runs its runner as: an ordinary one, not nobody,
/// since an id that a user namespace leaves unmapped reads as the overflow id, nobody's 65534.
constexpr unsigned k_ordinary_user = 4242;

/// The "key value" lines of report_identity's output.
std::map<std::string, std::string> identity_of(const std::string& output) {
    std::map<std::string, std::string> seen;
    std::istringstream lines(output);
    for (std::string key, value; lines >> key >> value;) {
        seen[key] = value;
    }
    return seen;
}

std::string our_namespace(const char* kind) {
    return std::filesystem::read_symlink(std::string("/proc/self/ns/") + kind).string();
}

TEST(CommandContainment, ChildHasANamespaceOfItsOwnWhereOneCanBeMadeAndIsNotItsInit) {
    Command command(REPORT_IDENTITY_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    auto seen = identity_of(outcome.stdout_bytes);
    EXPECT_EQ(seen["uid"], std::to_string(::getuid()));
    EXPECT_EQ(seen["gid"], std::to_string(::getgid()));
    if (!pid_namespaces_available()) {
        EXPECT_EQ(seen["pidns"], our_namespace("pid")) << "a namespace although none can be made";
        return;
    }
    EXPECT_NE(seen["pidns"], our_namespace("pid"));
    // PID 1 of a namespace ignores every signal it has no handler for: a product there would
    // not die of SIGTERM or SIGPIPE as a program normally does.
    EXPECT_NE(seen["nspid"], "1") << "the child is its namespace's init";
    // Root needs no user namespace to make a PID namespace, and gets none.
    EXPECT_EQ(seen["userns"] != our_namespace("user"), ::geteuid() != 0);
}

TEST(CommandContainment, ChildOfARunnerThatIsNotRootKeepsItsIdsInItsUserNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: the test above takes this path already";
    }
    if (!std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "setpriv is missing to run the runner as an ordinary user";
    }
    if (!support::testing::user_namespaces_for_nobody()) {
        GTEST_SKIP() << "an ordinary user cannot make user namespaces here (a chroot, a sysctl "
                        "or a security module): such a runner takes the fallback, tested apart";
    }
    Command command("/usr/bin/setpriv");
    command
        .args({"--reuid=" + std::to_string(k_ordinary_user),
               "--regid=" + std::to_string(k_ordinary_user), "--clear-groups",
               RUN_THROUGH_COMMAND_PATH, REPORT_IDENTITY_PATH})
        .timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    auto seen = identity_of(outcome.stdout_bytes);
    EXPECT_EQ(seen["uid"], std::to_string(k_ordinary_user)) << outcome.stdout_bytes;
    EXPECT_EQ(seen["gid"], std::to_string(k_ordinary_user));
    if (pid_namespaces_available()) {
        // Only the user namespace lets an ordinary user make a PID namespace.
        EXPECT_NE(seen["userns"], our_namespace("user"));
        EXPECT_NE(seen["pidns"], our_namespace("pid"));
        EXPECT_NE(seen["nspid"], "1");
    }
}

TEST(CommandContainment, WithoutANamespaceTheChildSharesOurs) {
    Command command(REPORT_IDENTITY_PATH);
    command.pid_namespace(false).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    auto seen = identity_of(outcome.stdout_bytes);
    EXPECT_EQ(seen["pidns"], our_namespace("pid"));
    EXPECT_EQ(seen["userns"], our_namespace("user"));
}

// A request that sets only its program, arguments and streams gets what a run gets by default:
// a namespace of its own where one can be made, and the suite's own file-size limit.
TEST(CommandContainment, ARequestLeftAtItsDefaultsRunsInANamespaceWithOurFileSizeLimit) {
    const TempDir scratch = TempDir::create("support-containment-");
    const std::string file = (scratch.path() / "written").string();
    const PipeEnds input = make_cloexec_pipe();
    PipeEnds output = make_cloexec_pipe();
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", "printf written > \"$0\" && readlink /proc/self/ns/pid", file};
    request.stdin_fd = input.read.get();
    request.stdout_fd = output.write.get();
    request.stderr_fd = output.write.get();
    ChildProcess child = ChildProcess::spawn(request);
    output.write.reset();  // only the child may hold it, or the output never ends
    std::string said;
    char buffer[256];
    for (ssize_t got = 0; (got = ::read(output.read.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    const ExitStatus status = child.reap();
    EXPECT_EQ(status.exit_code, std::optional<std::int32_t>(0)) << said;
    std::ifstream written(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written");
    EXPECT_EQ(said != our_namespace("pid") + "\n", pid_namespaces_available()) << said;
}

// errno holds whatever the caller's last failed call left there. The runner must not take it for
// clone's answer: left at a value that says no namespace can be made here, the run still has one
// where one can be made, and the child it reports on is the one it started.
TEST(CommandContainment, AnErrnoLeftByAnEarlierFailureIsNotTakenForClonesAnswer) {
    for (const int left : {EPERM, EINVAL, ENOSPC, EUSERS}) {
        SCOPED_TRACE(std::strerror(left));
        Command command(REPORT_IDENTITY_PATH);
        command.timeout(k_generous_limit);
        errno = left;
        const RunOutcome outcome = command.run_and_capture();
        ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
        auto seen = identity_of(outcome.stdout_bytes);
        EXPECT_EQ(seen["pidns"] != our_namespace("pid"), pid_namespaces_available());
        EXPECT_NE(seen["nspid"], "1") << "the child is its namespace's init";
    }
}

TEST(CommandContainment, OutputAGrandchildWritesWithinTheGraceAfterTheChildEndedArrives) {
    Command command(LEAVE_LATE_WRITER_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "late output\n");
    EXPECT_FALSE(outcome.hit_time_limit);
}

// Once one stream has ended, the run still waits out the grace for the other one.
TEST(CommandContainment, LateOutputOnOneStreamArrivesAfterTheOtherEnded) {
    for (const bool to_stderr : {false, true}) {
        SCOPED_TRACE(to_stderr ? "late on stderr, stdout ended" : "late on stdout, stderr ended");
        Command command(LEAVE_LATE_WRITER_PATH);
        command.args({to_stderr ? "stderr" : "stdout"}).timeout(k_generous_limit);
        const RunOutcome outcome = command.run_and_capture();
        EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(0));
        EXPECT_EQ(to_stderr ? outcome.stderr_bytes : outcome.stdout_bytes, "late output\n");
        EXPECT_EQ(to_stderr ? outcome.stdout_bytes : outcome.stderr_bytes, "");
        EXPECT_FALSE(outcome.hit_time_limit);
    }
}

/// Writes `text` as the whole of the file at `path` with plain system calls, fit for a child
/// forked from this process; gives whether it all went.
bool write_whole(const char* path, const std::string& text) {
    const UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd.valid() &&
           ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

/// Exit codes of the forked child below.
enum RefusedNamespaceEnd : int {
    ran_without_namespace = 0,
    cannot_set_up = 77,
    run_threw = 78,
    run_failed = 79,
    ran_in_a_namespace = 80,
};

// The kernel may refuse a PID namespace after the probe said yes: the limit on their number
// reached meanwhile (ENOSPC). The run must then go without one, as where none can be made, not
// fail. Shown in a child of ours that becomes root of a user namespace of its own and lowers that
// namespace's limit to none.
TEST(CommandContainment, NamespaceRefusedAfterTheProbeRunsTheChildWithout) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here: every run goes without";
    }
    const std::string our_pid_namespace = our_namespace("pid");
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    // The probe's answer is cached by now, so the child below does not probe again. It is
    // single-threaded after the fork (no test of this program leaves a thread running), so it
    // may make a user namespace and use the runner.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        if (::unshare(CLONE_NEWUSER) != 0 || !write_whole("/proc/self/setgroups", "deny\n") ||
            !write_whole("/proc/self/uid_map", "0 " + uid + " 1\n") ||
            !write_whole("/proc/self/gid_map", "0 " + gid + " 1\n") ||
            !write_whole("/proc/sys/user/max_pid_namespaces", "0\n")) {
            ::_exit(cannot_set_up);
        }
        int end = run_failed;
        try {
            Command command(REPORT_IDENTITY_PATH);
            command.timeout(k_generous_limit);
            const RunOutcome outcome = command.run_and_capture();
            if (outcome.exit_code == std::optional<std::int32_t>(0)) {
                end = identity_of(outcome.stdout_bytes)["pidns"] == our_pid_namespace
                          ? ran_without_namespace
                          : ran_in_a_namespace;
            }
        } catch (...) {
            end = run_threw;  // the exit code tells the parent
        }
        ::_exit(end);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == cannot_set_up) {
        GTEST_SKIP() << "no user namespace whose limits this process may set";
    }
    EXPECT_EQ(WEXITSTATUS(status), ran_without_namespace)
        << "78: the run threw, 79: it failed, 80: it ran in a namespace after all";
}

TEST(CommandContainment, WritesOutsideTheConfinedDirectoriesAreRefused) {
    const TempDir scratch = TempDir::create("support-confined-");
    const std::filesystem::path allowed = scratch.path() / "allowed";
    const std::filesystem::path elsewhere = scratch.path() / "elsewhere";
    std::filesystem::create_directories(allowed);
    std::filesystem::create_directories(elsewhere);
    if (!WriteConfinement::build({allowed})) {
        GTEST_SKIP() << "no Landlock here: writes cannot be confined";
    }
    Command command("/bin/sh");
    command
        .args({"-c", "echo in > \"$0/file\"; echo out > \"$1/file\"", allowed.string(),
               elsewhere.string()})
        .confine_writes({allowed})
        .timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_TRUE(std::filesystem::exists(allowed / "file")) << outcome.stderr_bytes;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "file")) << "the write outside went through";
}

// A child whose own child writes past the cap stops there: the file ends at the cap, and the
// writer at SIGXFSZ.
struct FileSizeRow {
    const char* name;
    std::uint64_t limit;  ///< 0: none
    std::uintmax_t expected_size;
    std::optional<int> expected_signal;
};

class CommandFileSize : public ::testing::TestWithParam<FileSizeRow> {};

TEST_P(CommandFileSize, EndsAWriterAtTheCap) {
    const FileSizeRow& row = GetParam();
    const TempDir scratch = TempDir::create("support-fsize-");
    const std::filesystem::path file = scratch.path() / "big";
    Command command("/bin/sh");
    // 4 MiB in 64 KiB blocks, written by a grandchild (dd) of the runner's child.
    command
        .args({"-c", "dd if=/dev/zero of=\"$0\" bs=65536 count=64 status=none; exit $?",
               file.string()})
        .timeout(k_generous_limit);
    if (row.limit != 0) {
        command.file_size_limit(row.limit);
    }
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(std::filesystem::file_size(file), row.expected_size) << outcome.stderr_bytes;
    if (row.expected_signal) {
        // The shell reports its child's signal as 128 + its number.
        EXPECT_EQ(outcome.exit_code, 128 + *row.expected_signal) << outcome.stderr_bytes;
        EXPECT_FALSE(outcome.term_signal.has_value());
    } else {
        EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandFileSize,
    ::testing::Values(FileSizeRow{"no_cap", 0, 4 << 20, std::nullopt},
                      FileSizeRow{"cap_of_one_mebibyte", 1 << 20, 1 << 20, SIGXFSZ}),
    [](const ::testing::TestParamInfo<FileSizeRow>& row) { return std::string(row.param.name); });

/// Exit codes of the forked child below.
enum InitDescriptorsEnd : int {
    holds_neither = 0,
    holds_our_streams = 1,
    holds_its_listing = 2,
    no_init_found = 3,
    cannot_set_streams = 77,
    init_run_threw = testing::k_body_threw,
};

// The init of the product's namespace lives as long as the run and never execs: it must not keep
// the runner's own standard streams (a reader of the runner's output would see its end only
// once the run is over), its close-on-exec descriptors, nor the listing it read them from. Shown
// in a child of ours whose standard streams are a memory file of its own.
TEST(CommandContainment,
     TheNamespacesInitKeepsNeitherTheRunnersStreamsNorItsCloseOnExecDescriptors) {
    if (!pid_namespaces_available()) {
        GTEST_SKIP() << "no PID namespaces here, so no init";
    }
    const int end = testing::run_in_plain_child(k_generous_limit, []() -> int {
        // Also at 9 and 10 (each digit of a descriptor's name counts), close-on-exec as the
        // runner's own pipes are.
        const int streams = ::memfd_create("runner-streams", 0);
        if (streams < 0 || ::dup2(streams, 0) != 0 || ::dup2(streams, 1) != 1 ||
            ::dup2(streams, 2) != 2 || ::dup3(streams, 9, O_CLOEXEC) != 9 ||
            ::dup3(streams, 10, O_CLOEXEC) != 10 || ::close(streams) != 0) {
            return cannot_set_streams;
        }
        // A throw from here on ends the child with init_run_threw.
        Command command(PRINT_THEN_HANG_PATH);
        command.args({"out", "err"}).timeout(k_generous_limit);
        RunningCommand run = command.start();
        const pid_t init = testing::parent_of(run.pid());
        int seen = init > 0 && init != ::getpid() ? holds_neither : no_init_found;
        const std::string fds = "/proc/" + std::to_string(init) + "/fd";
        // Closed before the product was started, which is when its id reached us.
        for (const auto& entry : std::filesystem::directory_iterator(fds)) {
            std::error_code unreadable;  // closed meanwhile: not held
            const std::string target = std::filesystem::read_symlink(entry, unreadable);
            if (target.starts_with("/memfd:runner-streams")) {
                seen = holds_our_streams;
            } else if (target == fds) {
                seen = holds_its_listing;
            }
        }
        static_cast<void>(run.finish(0ms));
        return seen;
    });
    ASSERT_NE(end, testing::k_did_not_end) << "the run in the child did not end";
    ASSERT_NE(end, cannot_set_streams);
    EXPECT_EQ(end, holds_neither)
        << "1: the init holds our streams, 2: its listing, 3: no init, 79: the run threw";
}

}  // namespace
}  // namespace support
