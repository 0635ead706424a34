// What the runner does on Windows that no POSIX row shows: the job that ends what a child
// starts, the handles a child inherits, its exact environment block and command line, and a
// crash reported as the exit code Windows gives it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "command.hpp"
#include "path_text.hpp"
#include "platform_signals.hpp"
#include "temp_dir.hpp"
#include "test_timeouts.hpp"
#include "unique_handle_windows.hpp"
#include "wide_text_windows.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_generous_limit;

std::string describe(const std::optional<std::int32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

/// The id in a "grandchild <pid>" line of `output`, or 0 when there is none.
DWORD grandchild_id(const std::string& output) {
    const std::size_t at = output.find("grandchild ");
    if (at == std::string::npos || at + 11 >= output.size() || output[at + 11] < '0' ||
        output[at + 11] > '9') {
        return 0;
    }
    return static_cast<DWORD>(std::stoul(output.substr(at + 11)));
}

/// Whether the process `id` has ended within `bound`; one that cannot be opened any more has.
bool ends_within(DWORD id, std::chrono::milliseconds bound) {
    const UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
    if (!process) {
        return true;
    }
    if (::WaitForSingleObject(process.get(), static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0) {
        return true;
    }
    // Still running: ended here, so that a failing row leaves nothing behind.
    static_cast<void>(::TerminateProcess(process.get(), 1));
    return false;
}

struct GrandchildRow {
    const char* name;
    const char* mode;  // what the child does once the grandchild runs
    std::chrono::milliseconds limit;
    bool hits_the_limit;
};

class CommandJob : public ::testing::TestWithParam<GrandchildRow> {};

TEST_P(CommandJob, EndsTheGrandchildWithTheRun) {
    const GrandchildRow& row = GetParam();
    Command command(LEAVE_GRANDCHILD_WINDOWS_PATH);
    command.args({row.mode}).timeout(row.limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.hit_time_limit, row.hits_the_limit);
    const DWORD grandchild = grandchild_id(outcome.stdout_bytes);
    ASSERT_NE(grandchild, 0u) << "no grandchild reported: " << outcome.stdout_bytes << " "
                              << outcome.stderr_bytes;
    EXPECT_NE(outcome.stdout_bytes.find("grandchild running\n"), std::string::npos)
        << outcome.stdout_bytes;
    EXPECT_TRUE(ends_within(grandchild, 5s)) << "grandchild " << grandchild << " outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandJob,
    ::testing::Values(GrandchildRow{"child_hangs_until_the_limit", "hang", 1500ms, true},
                      GrandchildRow{"child_exits_first", "exit", k_generous_limit, false}),
    [](const ::testing::TestParamInfo<GrandchildRow>& row) { return std::string(row.param.name); });

TEST(CommandJob, RefusesAChildThatAsksToLeaveIt) {
    Command command(LEAVE_GRANDCHILD_WINDOWS_PATH);
    command.args({"breakaway"}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    const DWORD escaped = grandchild_id(outcome.stdout_bytes);
    if (escaped != 0) {
        static_cast<void>(ends_within(escaped, 0ms));
    }
    EXPECT_EQ(describe(outcome.exit_code), "Some(3)") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "breakaway refused\n");
}

/// An inheritable event of the test process, signalled, that no child may get.
class CommandHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        m_event.reset(::CreateEventW(&inheritable, TRUE, TRUE, nullptr));
        ASSERT_TRUE(m_event.valid());
    }

    UniqueHandle m_event;
};

TEST_F(CommandHandles, ChildInheritsOnlyItsStandardStreams) {
    Command command(TRY_INHERITED_HANDLE_WINDOWS_PATH);
    command.args({std::to_string(reinterpret_cast<ULONG_PTR>(m_event.get()))})
        .timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "not inherited\n");
}

/// The items report_invocation_windows wrote: "cwd=", "arg=" and "env=" entries.
struct Seen {
    std::string cwd;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

Seen parse(const std::string& report) {
    Seen seen;
    std::size_t start = 0;
    for (std::size_t end = report.find('\0'); end != std::string::npos;
         start = end + 1, end = report.find('\0', start)) {
        const std::string item = report.substr(start, end - start);
        if (item.rfind("cwd=", 0) == 0) {
            seen.cwd = item.substr(4);
        } else if (item.rfind("arg=", 0) == 0) {
            seen.args.push_back(item.substr(4));
        } else if (item.rfind("env=", 0) == 0) {
            seen.env.push_back(item.substr(4));
        }
    }
    return seen;
}

/// The entries in one list and not in the other, and the first place where the two differ: the
/// long lists themselves do not show it.
std::string first_difference(const std::vector<std::string>& seen,
                             const std::vector<std::string>& expected) {
    std::string text;
    for (const std::string& entry : seen) {
        if (std::find(expected.begin(), expected.end(), entry) == expected.end()) {
            text += "\nonly seen: \"" + entry + "\"";
        }
    }
    for (const std::string& entry : expected) {
        if (std::find(seen.begin(), seen.end(), entry) == seen.end()) {
            text += "\nonly expected: \"" + entry + "\"";
        }
    }
    const auto [at, ignored] =
        std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
    return text + "\nfirst difference at entry " + std::to_string(at - seen.begin());
}

Seen run_reporter(const Command& command) {
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    return parse(outcome.stdout_bytes);
}

TEST(CommandInvocationWindows, ArgumentsArriveAsTheyWereGiven) {
    const std::vector<std::string> args{"/?",
                                        "two words",
                                        "",
                                        "say \"hi\"",
                                        "\"",
                                        R"(C:\dir with space\)",
                                        R"(trailing\)",
                                        R"(a\\"b)",
                                        R"(\\server\share\)",
                                        "tab\there",
                                        "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x93\x81"};
    Command command(REPORT_INVOCATION_WINDOWS_PATH);
    command.args(args).timeout(k_generous_limit);
    EXPECT_EQ(run_reporter(command).args, args);
}

// The program path as Windows writes it (backslashes) and a working directory whose name is not
// ASCII: both reach the child as the paths they are, and the outcome names them in UTF-8.
TEST(CommandInvocationWindows, BackslashProgramAndUtf8DirectoryArriveAsGiven) {
    const TempDir scratch = TempDir::create("support-invocation-");
    const std::filesystem::path dir =
        scratch.path() / path_of_text("gr\xc3\xbc\xc3\x9f \xe2\x9c\x93");
    std::filesystem::create_directory(dir);
    std::string program = REPORT_INVOCATION_WINDOWS_PATH;
    std::replace(program.begin(), program.end(), '/', '\\');
    Command command{path_of_text(program)};
    command.current_dir(dir).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(describe(outcome.exit_code), "Some(0)") << outcome.stderr_bytes;
    EXPECT_EQ(outcome.invocation.program, program);
    EXPECT_EQ(outcome.invocation.working_dir, path_text(dir));
    const Seen seen = parse(outcome.stdout_bytes);
    EXPECT_EQ(path_of_text(seen.cwd).filename(), dir.filename()) << seen.cwd;
    EXPECT_TRUE(std::filesystem::equivalent(path_of_text(seen.cwd), dir)) << seen.cwd;
}

/// The test process's environment as UTF-8 entries, in its order.
std::vector<std::string> our_environment() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        entries.push_back(narrow(entry));
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

/// Sets variables in the test process's environment for one test.
class CommandEnvironmentWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(::SetEnvironmentVariableW(L"SUPPORT_TEST_KEPT", L"kept as it was"));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"SUPPORT_TEST_REPLACED", L"old value"));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"SUPPORT_TEST_UNSET", L"left out"));
    }
    void TearDown() override {
        for (const wchar_t* name :
             {L"SUPPORT_TEST_KEPT", L"SUPPORT_TEST_REPLACED", L"SUPPORT_TEST_UNSET"}) {
            static_cast<void>(::SetEnvironmentVariableW(name, nullptr));
        }
    }
};

TEST_F(CommandEnvironmentWindows, IsOursWithTheEntriesReplacedAddedOrLeftOut) {
    const std::string utf8_value = "C:\\Users\\gr\xc3\xbc\xc3\x9f";
    Command command(REPORT_INVOCATION_WINDOWS_PATH);
    // A name differing only in case is the same variable on Windows: it replaces the entry.
    command.env("support_test_replaced", "new value")
        .env("SUPPORT_TEST_ADDED", utf8_value)
        .unset_env("Support_Test_Unset")
        .timeout(k_generous_limit);
    std::vector<std::string> expected;
    for (const std::string& entry : our_environment()) {
        if (entry.rfind("SUPPORT_TEST_REPLACED=", 0) == 0) {
            expected.push_back("support_test_replaced=new value");
        } else if (entry.rfind("SUPPORT_TEST_UNSET=", 0) != 0) {
            expected.push_back(entry);
        }
    }
    expected.push_back("SUPPORT_TEST_ADDED=" + utf8_value);
    std::vector<std::string> seen = run_reporter(command).env;
    // Compared as sets of entries, each once: Wine orders a new process's block its own way.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << first_difference(seen, expected);
}

class CommandExitCodeWindows : public ::testing::TestWithParam<std::int32_t> {};

// An exit code is the child's whole 32-bit value, read as signed: -1 stays -1, not 255.
TEST_P(CommandExitCodeWindows, IsTheChildsOwnSigned32BitValue) {
    Command command(EXIT_WITH_PATH);
    command.args({"exit", std::to_string(GetParam())}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(describe(outcome.exit_code), describe(GetParam())) << outcome.stderr_bytes;
    EXPECT_FALSE(outcome.hit_time_limit);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandExitCodeWindows,
                         ::testing::Values(0, 1, 101, 255, 256, -1, -2147483647 - 1));

// A reader that stops early closes its end: the writer's next write fails, as a broken pipe, and
// write_bytes then exits 1. Were the end left open, the writer would stall on a full pipe until
// its limit.
TEST(RunningCommandWindows, ReaderThatStopsEarlyMakesTheWritersNextWriteFail) {
    constexpr std::size_t k_count = std::size_t{64} << 20;  // far more than the pipe holds
    Command command(WRITE_BYTES_PATH);
    command.args({"out", std::to_string(k_count)}).timeout(10s);
    RunningCommand run = command.start();
    ASSERT_TRUE(
        run.wait_for([](const RunOutcome& so_far) { return so_far.stdout_bytes.size() >= 1000; },
                     test_common::k_safety_net));
    run.stop_reading_stdout();
    const RunOutcome outcome = run.finish();
    EXPECT_FALSE(outcome.hit_time_limit);
    EXPECT_EQ(describe(outcome.exit_code), "Some(1)") << outcome.stderr_bytes;
    EXPECT_LT(outcome.stdout_bytes.size(), k_count);
}

TEST(CommandCrashWindows, AccessViolationIsItsNtstatusAsASignedExitCode) {
    Command command(CRASH_WINDOWS_PATH);
    command.args({"0"}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(describe(outcome.exit_code), describe(static_cast<std::int32_t>(0xC0000005u)))
        << outcome.stderr_bytes;
    EXPECT_FALSE(outcome.hit_time_limit);
    ASSERT_TRUE(outcome.exit_code.has_value());
    const char* crash = crash_name(*outcome.exit_code);
    ASSERT_NE(crash, nullptr);
    EXPECT_STREQ(crash, "access violation");
}

}  // namespace
}  // namespace support
