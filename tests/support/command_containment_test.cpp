// Where a run's child runs: in a PID namespace of its own (and a user namespace when we are not
// root) with its own ids and ordinary signal semantics, or as our direct child where namespaces
// are switched off; what its outcome is; and that its writes are confined when asked.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "command.hpp"
#include "containment.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;

/// The user a test that must not run as root runs its runner as.
constexpr unsigned k_nobody = 65534;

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
        GTEST_SKIP() << "setpriv is missing to run the runner as nobody";
    }
    if (!support::testing::user_namespaces_for_nobody()) {
        GTEST_SKIP() << "an ordinary user cannot make user namespaces here (a chroot, a sysctl "
                        "or a security module): such a runner takes the fallback, tested apart";
    }
    Command command("/usr/bin/setpriv");
    command
        .args({"--reuid=65534", "--regid=65534", "--clear-groups", RUN_THROUGH_COMMAND_PATH,
               REPORT_IDENTITY_PATH})
        .timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    auto seen = identity_of(outcome.stdout_bytes);
    EXPECT_EQ(seen["uid"], std::to_string(k_nobody)) << outcome.stdout_bytes;
    EXPECT_EQ(seen["gid"], std::to_string(k_nobody));
    if (pid_namespaces_available()) {
        // Only the user namespace lets nobody make a PID namespace.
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

TEST(CommandContainment, OutputAGrandchildWritesWithinTheGraceAfterTheChildEndedArrives) {
    Command command(LEAVE_LATE_WRITER_PATH);
    command.timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "late output\n");
    EXPECT_FALSE(outcome.hit_time_limit);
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

}  // namespace
}  // namespace support
