// The suite as a whole, as its users start it: what a full run lists, skips and returns, and what
// an invalid command line does. Each test runs the build of the suite against the fake product,
// with a temporary directory of its own.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "fake_contract.hpp"
#include "pidfd.hpp"
#include "sandbox_fs.hpp"
#include "sanitizers.hpp"
#include "suite_output.hpp"
#include "suite_run.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "write_confinement.hpp"
#include "xml_check.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using suite_entry::SuiteRun;
using suite_output::count_of;
using suite_output::entries_in;

constexpr std::string_view k_suite = "file_drop_integration";

struct Placeholder {
    std::string_view name;
    std::string_view reason;
};

constexpr Placeholder k_placeholders[] = {
    {"wrapper_consume_happy_path",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked by "
     "Plan 02 file_drop_handler_tests (unit)"},
    {"wrapper_kind_validation_rejects_rogue_kind",
     "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"},
    {"wrapper_path_validation_rejects_non_claude_dir",
     "path containment canonically covered by Plan 02 file_drop_handler_tests::G"},
    {"wrapper_retains_on_exit_nonzero",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked by "
     "Plan 02 unit tests"},
};

constexpr std::string_view k_working_cases[] = {
    "listener_emits_init_stale_signoff_status_for_stale_file",
    "psyche_download_appends_both_pending_when_both_exist",
    "psyche_download_appends_pending_commune",
    "scan_emits_file_drop_event",
    "signoff_listener_exits_zero",
    "stale_signoff_md_does_not_kill_fresh_live_start",
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

TEST(SuiteEntry, NormalRunPassesSixAndSkipsFourWithTheirReasons) {
    const SuiteRun run("good");
    const auto outcome = run.run({});
    const std::string& out = outcome.stdout_bytes;
    SCOPED_TRACE(out);

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(contains(out, "[==========] 10 tests from 1 test suite ran."));
    EXPECT_TRUE(contains(out, "[  PASSED  ] 6 tests."));
    EXPECT_TRUE(contains(out, "[  SKIPPED ] 4 tests, listed below:"));
    for (const std::string_view name : k_working_cases) {
        EXPECT_EQ(count_of(out, fmt::format("[       OK ] {}.{} (", k_suite, name)), 1U) << name;
    }
    for (const Placeholder& placeholder : k_placeholders) {
        // GoogleTest prints the reason right after "Skipped", then the skip line.
        EXPECT_TRUE(contains(out, fmt::format("Skipped\n{}\n[  SKIPPED ] {}.{} (",
                                              placeholder.reason, k_suite, placeholder.name)))
            << placeholder.name;
    }
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
}

TEST(SuiteEntry, AskingForIgnoredCasesRunsAllTenAndThePlaceholdersPass) {
    const SuiteRun run("good");
    const auto outcome = run.run({"--gtest_also_run_disabled_tests"});
    const std::string& out = outcome.stdout_bytes;
    SCOPED_TRACE(out);

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(contains(out, "[  PASSED  ] 10 tests."));
    EXPECT_FALSE(contains(out, "SKIPPED"));
    for (const Placeholder& placeholder : k_placeholders) {
        EXPECT_EQ(count_of(out, fmt::format("[       OK ] {}.{} (", k_suite, placeholder.name)),
                  1U);
    }
}

TEST(SuiteEntry, ListingMarksThePlaceholders) {
    const SuiteRun run("good");
    const auto outcome = run.run({"--gtest_list_tests"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(count_of(outcome.stdout_bytes, "  # GetParam() = ignored\n"), 4U)
        << outcome.stdout_bytes;
    for (const Placeholder& placeholder : k_placeholders) {
        EXPECT_TRUE(contains(outcome.stdout_bytes,
                             fmt::format("  {}  # GetParam() = ignored\n", placeholder.name)));
    }
    EXPECT_TRUE(run.trace().empty()) << "listing ran the product";
}

TEST(SuiteEntry, OneFaultyCaseFailsTheRunWhileTheOthersStillRunAndReport) {
    // Only the signoff listener's confirmation is missing; every other case is unaffected.
    const SuiteRun run("confirmation_missing");
    const auto outcome = run.run({});
    const std::string& out = outcome.stdout_bytes;
    SCOPED_TRACE(out);

    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_TRUE(contains(out, "[  PASSED  ] 5 tests."));
    EXPECT_TRUE(contains(out, "[  FAILED  ] 1 test, listed below:"));
    EXPECT_EQ(count_of(out, fmt::format("[  FAILED  ] {}.signoff_listener_exits_zero (", k_suite)),
              1U);
    EXPECT_TRUE(contains(out, "[  SKIPPED ] 4 tests, listed below:"));
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
}

TEST(SuiteEntry, WithoutABehaviourTheFakeSaysSoAndTheCasesThatJudgeItFail) {
    // The runs of every other test name their behaviour; this one has none to pass on.
    ASSERT_EQ(::unsetenv(std::string(fake_vesk::k_behaviour_variable).c_str()), 0);
    const SuiteRun run(std::nullopt);
    const auto outcome = run.run({});
    const std::string& out = outcome.stdout_bytes;
    SCOPED_TRACE(out);

    EXPECT_EQ(outcome.exit_code, 101);
    // The fake names the empty behaviour and exits 97; the cases that show its standard error
    // show that line. Only the stale-start case, which checks for texts the fake never wrote,
    // passes.
    EXPECT_TRUE(contains(out, "vesk-fake: unknown FAKE_VESK_BEHAVIOUR ''\n"));
    EXPECT_TRUE(contains(out, "got code=Some(97)"));
    EXPECT_FALSE(contains(out, "Which is: None")) << "the fake did not exit by itself";
    EXPECT_TRUE(contains(out, "[  PASSED  ] 1 test."));
    EXPECT_TRUE(contains(out, "[  FAILED  ] 5 tests, listed below:"));
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
}

class SuiteCommandLine : public testing::TestWithParam<std::string> {};

TEST_P(SuiteCommandLine, UnknownArgumentExits101BeforeAnyCaseRuns) {
    const SuiteRun run("good");
    const auto outcome = run.run({GetParam()});
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]")) << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stderr_bytes,
                         fmt::format("file_drop_integration: unknown argument '{}'", GetParam())))
        << outcome.stderr_bytes;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteCommandLine,
                         testing::Values("--no-such-option", "--gtest_no_such_flag",
                                         "--gtest_repeat=abc", "stray"));

class SuiteHelpFlag : public testing::TestWithParam<std::string> {};

// Every help flag prints the help that --help prints, byte for byte, and runs no case.
TEST_P(SuiteHelpFlag, PrintsTheHarnessOptionsAndRunsNothing) {
    const SuiteRun run("good");
    const auto outcome = run.run({GetParam()});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(contains(outcome.stdout_bytes, "--gtest_filter")) << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]")) << outcome.stdout_bytes;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
    const auto long_help = run.run({"--help"});
    EXPECT_EQ(outcome.stdout_bytes, long_help.stdout_bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteHelpFlag,
                         testing::Values("--help", "-h", "-?", "/?", "--gtest_help"),
                         [](const testing::TestParamInfo<std::string>& flag) {
                             // Test names take letters, digits and underscores only.
                             return fmt::format("flag_{}", flag.index);
                         });

TEST(SuiteEnvironment, EmptyTmpdirCountsAsUnset) {
    SuiteRun run("good");
    run.env("TMPDIR", "");
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    EXPECT_EQ(run.trace()["home"].rfind("/tmp/file-drop-home-", 0), 0U) << run.trace()["home"];
}

TEST(SuiteEnvironment, RelativeTmpdirIsMadeAbsoluteBeforeAnyCaseRuns) {
    SuiteRun run("good");
    fs::create_directory(run.temp() / "relative");
    run.env("TMPDIR", "relative");
    support::Command suite =
        run.command({"--gtest_filter=*psyche_download_appends_pending_commune"});
    suite.current_dir(run.temp());
    const auto outcome = suite.run_and_capture();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    const std::string home = run.trace()["home"];
    // The product, which runs in <home>/work, was handed the sandbox as an absolute path.
    EXPECT_EQ(home.rfind((run.temp() / "relative" / "file-drop-home-").string(), 0), 0U) << home;
    EXPECT_TRUE(fs::is_empty(run.temp() / "relative"));
}

TEST(SuiteEnvironment, UnusableTmpdirFailsEveryCaseNamingTmpdirAndItsValue) {
    SuiteRun run("good");
    const std::string missing = (run.temp() / "missing").string();
    run.env("TMPDIR", missing);
    const auto outcome = run.run({});
    const std::string& out = outcome.stdout_bytes;
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_TRUE(contains(out, "[  FAILED  ] 6 tests, listed below:")) << out;
    EXPECT_EQ(count_of(out, "cannot create a temporary directory in TMPDIR '" + missing + "'"), 6U)
        << out;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
}

TEST(SuiteEnvironment, StartUpFailureIsOneLineAndExit101) {
    if (fault_table::k_memory_sanitizer) {
        GTEST_SKIP() << "a sanitizer's shadow memory cannot be mapped under the address-space "
                        "limit this test sets";
    }
    // A 2 GiB stack size for new threads under a 1 GiB address space: the clean-up thread
    // cannot be started, which the suite must report instead of ending in std::terminate.
    SuiteRun run("good");
    run.through_shell("ulimit -s 2097152 && ulimit -v 1048576");
    const auto outcome = run.run({});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stderr_bytes;
    EXPECT_TRUE(contains(outcome.stderr_bytes, "file_drop_integration: cannot start: "))
        << outcome.stderr_bytes;
    EXPECT_EQ(count_of(outcome.stderr_bytes, "\n"), 1U) << outcome.stderr_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]"));
}

// Started by a parent that ignores SIGCHLD (the disposition survives exec), the suite would have
// its products reaped by the kernel and learn no product's end: it takes SIGCHLD back, and the
// cases are judged as ever.
TEST(SuiteEnvironment, StartedWithChildEndsIgnoredTheCasesAreJudgedAsEver) {
    SuiteRun run("good");
    // The shell's own trap cannot ignore SIGCHLD (dash keeps it for its jobs); perl can.
    run.through_shell(
        R"(exec /usr/bin/perl -e '$SIG{CHLD} = "IGNORE"; exec { $ARGV[0] } @ARGV or exit 127' )"
        R"("$0" "$@")");
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_TRUE(contains(outcome.stdout_bytes, "[  PASSED  ] 1 test")) << outcome.stdout_bytes;
}

TEST(SuiteReport, ControlsAProductWroteLeaveTheXmlReportWellFormed) {
    const SuiteRun run("controls_exit_1");
    const auto reports = support::TempDir::create("suite-report-");
    const fs::path report = reports.path() / "report.xml";
    const auto outcome = run.run(
        {"--gtest_filter=*scan_emits_file_drop_event", "--gtest_output=xml:" + report.string()});
    EXPECT_EQ(outcome.exit_code, 101);
    // The failure shows what the product wrote, its controls as escapes, on the terminal too.
    EXPECT_TRUE(contains(outcome.stdout_bytes, fake_vesk::k_control_text_shown))
        << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, "\x1b"));

    std::ifstream in(report, std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(contains(xml, "<failure message=")) << xml;
    EXPECT_EQ(xml_check::first_problem(xml), std::nullopt) << xml;
    // In the failure's message, which shows standard error (so no note repeats it), in the
    // message attribute and in its text, each escape is there.
    for (const std::string_view escape : {R"(\u{1b}[31mred)", R"(\u{7})", R"(\u{8})", R"(\u{d})",
                                          R"(\u{7f})", R"(\u{9b}2J)", R"(\u{fffe}\u{ffff})"}) {
        EXPECT_EQ(count_of(xml, escape), 2U) << escape;
    }
}

// What a report needs to say which product was run, and by which suite: the first line on
// standard error, and two properties of every case in the XML report, placeholders included.
TEST(SuiteReport, EveryReportNamesTheProductAndTheSuiteVersion) {
    const SuiteRun run("good");
    const auto reports = support::TempDir::create("suite-report-");
    const fs::path report = reports.path() / "report.xml";
    const auto outcome =
        run.run({"--gtest_filter=*scan_emits_file_drop_event:*wrapper_consume_happy_path",
                 "--gtest_output=xml:" + report.string()});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    const std::string first_line =
        fmt::format("file_drop_integration {}: runs the product {}\n", SUITE_VERSION, FAKE_PRODUCT);
    EXPECT_EQ(outcome.stderr_bytes.substr(0, first_line.size()), first_line)
        << outcome.stderr_bytes;

    std::ifstream in(report, std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(count_of(xml, "<testcase "), 2U) << xml;
    EXPECT_EQ(count_of(xml, fmt::format(R"(<property name="product" value="{}"/>)", FAKE_PRODUCT)),
              2U)
        << xml;
    EXPECT_EQ(
        count_of(xml, fmt::format(R"(<property name="suite_version" value="{}"/>)", SUITE_VERSION)),
        2U)
        << xml;
}

// What a report needs to say how the products were contained: the second line on standard error,
// and a property of every case in the XML report, placeholders included.
TEST(SuiteReport, EveryReportNamesTheContainmentInForce) {
    const SuiteRun run("good");
    const auto reports = support::TempDir::create("suite-report-");
    const fs::path report = reports.path() / "report.xml";
    const auto outcome =
        run.run({"--gtest_filter=*scan_emits_file_drop_event:*wrapper_consume_happy_path",
                 "--gtest_output=xml:" + report.string()});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    constexpr std::string_view prefix = "file_drop_integration: ";
    const std::string& err = outcome.stderr_bytes;
    const std::size_t second_line = err.find('\n') + 1;
    ASSERT_EQ(err.compare(second_line, prefix.size(), prefix), 0) << err;
    const std::size_t summary = second_line + prefix.size();
    const std::string containment = err.substr(summary, err.find('\n', summary) - summary);
    ASSERT_TRUE(contains(containment, "products run in ")) << err;

    std::ifstream in(report, std::ios::binary);
    const std::string xml{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(count_of(xml, "<testcase "), 2U) << xml;
    // The line as an XML attribute holds it: quotes (an errno's call, `mount("/", ...)`) and the
    // other special characters escaped as GoogleTest escapes them.
    EXPECT_EQ(count_of(xml, fmt::format(R"(<property name="containment" value="{}"/>)",
                                        suite_output::xml_attribute(containment))),
              2U)
        << xml;
}

constexpr std::string_view k_keep_failed = "FILE_DROP_SUITE_KEEP_FAILED";

// With the switch, the sandbox of a failed case stays for good, with what the product left in
// it (here a spool whose one row was stored as delivered), and the failure names it.
TEST(SuiteKeepFailed, TheSandboxOfAFailedCaseSurvivesWithItsSpool) {
    SuiteRun run("event_delivered");
    run.env(std::string(k_keep_failed), "1");
    const auto outcome = run.run({"--gtest_filter=*scan_emits_file_drop_event"});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes;
    const std::vector<std::string> left = run.left_behind();
    ASSERT_EQ(left.size(), 1U) << fmt::format("{}", left);
    EXPECT_EQ(left.front().rfind("file-drop-home-", 0), 0U) << left.front();

    const fs::path kept = run.temp() / left.front();
    const std::string agent = run.trace()["agent"];
    const fs::path spool = kept / ".zor" / "veskery" / (agent + "-psyche") / "spool.db";
    EXPECT_TRUE(fs::is_regular_file(spool)) << spool;
    EXPECT_GT(fs::file_size(spool), 0U) << spool;
    const std::string note = fmt::format("{}=1: the sandbox of this failed case is kept at \"{}\"",
                                         k_keep_failed, kept.string());
    EXPECT_EQ(count_of(outcome.stdout_bytes, note), 1U) << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stderr_bytes,
                         fmt::format("file_drop_integration: kept the sandbox of a failed case: "
                                     "\"{}\"\n",
                                     kept.string())))
        << outcome.stderr_bytes;
}

// Only failed cases keep theirs: of a full run with one faulty case, one sandbox stays.
TEST(SuiteKeepFailed, CasesThatPassLeaveNothing) {
    SuiteRun run("confirmation_missing");
    run.env(std::string(k_keep_failed), "1");
    const auto outcome = run.run({});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes;
    EXPECT_EQ(count_of(outcome.stdout_bytes, "[  FAILED  ] 1 test, listed below:"), 1U);
    const std::vector<std::string> left = run.left_behind();
    ASSERT_EQ(left.size(), 1U) << fmt::format("{}", left);
    EXPECT_EQ(left.front().rfind("file-drop-home-", 0), 0U) << left.front();
}

class SuiteKeepFailedOff : public testing::TestWithParam<std::optional<std::string>> {};

// Unset, or set to anything but "1": a failed case's sandbox goes as always, with no note.
TEST_P(SuiteKeepFailedOff, AFailedCaseLeavesNothingAndSaysNothingOfKeeping) {
    SuiteRun run("event_delivered");
    if (GetParam()) {
        run.env(std::string(k_keep_failed), *GetParam());
    }
    const auto outcome = run.run({"--gtest_filter=*scan_emits_file_drop_event"});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes;
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
    EXPECT_FALSE(contains(outcome.stdout_bytes, "is kept at")) << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stderr_bytes, "kept the sandbox")) << outcome.stderr_bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteKeepFailedOff,
                         testing::Values(std::nullopt, std::optional<std::string>("0"),
                                         std::optional<std::string>(""),
                                         std::optional<std::string>("yes")));

TEST(SuiteEnvironment, RemovedWorkingDirectoryIsOneLineAndExit101) {
    // The shell enters the directory and removes it, then starts the suite there.
    SuiteRun run("good");
    const fs::path gone = run.temp() / "gone";
    fs::create_directory(gone);
    run.through_shell(fmt::format("cd '{}' && rmdir '{}'", gone.string(), gone.string()));
    const auto outcome = run.run({});
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stderr_bytes,
              "file_drop_integration: cannot start: the current working directory cannot be found "
              "(was it removed?): No such file or directory\n");
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]")) << outcome.stdout_bytes;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
}

}  // namespace

namespace {

/// A suite run whose product writes into `outside`, a directory outside its sandbox that stands
/// for the user's real home.
SuiteRun writing_outside(const fs::path& outside) {
    SuiteRun run("writes_outside");
    run.env(std::string(fake_vesk::k_outside_variable), outside.string());
    return run;
}

TEST(SuiteContainment, TheContainmentInForceIsSaidOnceBeforeTheCases) {
    const SuiteRun run("good");
    const auto outcome = run.run({});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    EXPECT_EQ(count_of(outcome.stderr_bytes, "file_drop_integration: products run in "), 1U)
        << outcome.stderr_bytes;
    const bool confined = support::landlock_abi() > 0;
    EXPECT_EQ(contains(outcome.stderr_bytes, "; writes are confined to the sandbox (Landlock ABI "),
              confined)
        << outcome.stderr_bytes;
}

TEST(SuiteContainment, WritesOutsideTheSandboxAreRefusedWhereLandlockIsThere) {
    if (support::landlock_abi() == 0) {
        GTEST_SKIP() << "this kernel offers no Landlock";
    }
    SuiteRun probe("good");
    const fs::path outside = probe.temp() / "outside";
    fs::create_directory(outside);
    const SuiteRun run = writing_outside(outside);
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes;
    EXPECT_TRUE(fs::is_empty(outside)) << "the product wrote outside its sandbox";
    EXPECT_TRUE(contains(outcome.stdout_bytes, "writes elsewhere are refused"))
        << outcome.stdout_bytes;
}

// Without Landlock (forced by the test-only switch) the read-only view of the host still
// refuses the product's writes outside its sandbox, and the suite says which layer is missing.
TEST(SuiteContainment, WithoutLandlockTheReadOnlyHostStillRefusesWritesOutside) {
    if (!support::isolation().host_view) {
        GTEST_SKIP() << "no read-only view of the host here";
    }
    SuiteRun probe("good");
    const fs::path outside = probe.temp() / "outside";
    fs::create_directory(outside);
    SuiteRun run = writing_outside(outside);
    run.env("FILE_DROP_SUITE_CONTAINMENT_OFF", "landlock");
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes;
    EXPECT_TRUE(
        contains(outcome.stderr_bytes, "; writes are not confined (Landlock switched off)\n"))
        << outcome.stderr_bytes;
    EXPECT_TRUE(contains(outcome.stderr_bytes, "; the host is read-only to them"))
        << outcome.stderr_bytes;
    EXPECT_TRUE(fs::is_empty(outside)) << "the product wrote outside its sandbox";
}

// With both layers off (forced by the test-only switch), the suite says so and runs the product
// unconfined, so its writes outside the sandbox go through.
TEST(SuiteContainment, WithoutLandlockNorTheReadOnlyHostTheProductRunsUnconfinedAndTheSuiteSaysSo) {
    SuiteRun probe("good");
    const fs::path outside = probe.temp() / "outside";
    fs::create_directory(outside);
    SuiteRun run = writing_outside(outside);
    run.env("FILE_DROP_SUITE_CONTAINMENT_OFF", "landlock,mounts");
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    EXPECT_TRUE(
        contains(outcome.stderr_bytes, "; writes are not confined (Landlock switched off)\n"))
        << outcome.stderr_bytes;
    if (support::pid_namespaces_available()) {
        EXPECT_TRUE(contains(outcome.stderr_bytes,
                             "; the host is not read-only to them (mount namespaces switched off)"))
            << outcome.stderr_bytes;
    }
    EXPECT_TRUE(fs::exists(outside / "written_by_the_product"));
}

/// Where a run's sandboxes lie: the summary's words for it and whether the product's HOME is a
/// file system of its own.
struct SandboxPlace {
    const char* name;
    /// A variable set for the run ("" for none), and its value.
    const char* variable;
    const char* value;
    bool as_nobody;
    std::string clause;
    bool own_file_system;
};

class SuiteSandboxPlace : public testing::TestWithParam<SandboxPlace> {};

// The summary names where sandboxes lie, and the product finds its HOME there: on a tmpfs of its
// own where the suite could mount one, on disk where it was told not to or must keep them.
TEST_P(SuiteSandboxPlace, TheSummaryNamesWhereTheSandboxesLie) {
    const SandboxPlace& row = GetParam();
    const bool root = ::geteuid() == 0;
    if (row.as_nobody && (!root || !support::testing::user_namespaces_for_nobody())) {
        GTEST_SKIP() << "needs root, and user namespaces for the user nobody";
    }
    if (row.own_file_system && !row.as_nobody &&
        !support::testing::private_mount_namespaces_here()) {
        GTEST_SKIP() << "no mount namespace whose mounts stay inside it can be made here (a "
                        "chroot, say): the suite keeps sandboxes on disk, as the fallback rows show";
    }
    SuiteRun run("good");
    if (*row.variable != '\0') {
        run.env(row.variable, row.value);
    }
    if (row.as_nobody) {
        run.as_user(65534);
    }
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stderr_bytes, "; " + row.clause + "; ")) << outcome.stderr_bytes;
    EXPECT_EQ(run.trace()["home_own_file_system"], row.own_file_system ? "yes" : "no");
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
}

const std::string k_own_tmpfs =
    fmt::format("each sandbox is a tmpfs of its own (at most {} MiB and {} entries)",
                support::k_sandbox_fs_bytes >> 20, support::k_sandbox_fs_entries);

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteSandboxPlace,
    testing::Values(
        SandboxPlace{"own_tmpfs", "", "", false, k_own_tmpfs, true},
        SandboxPlace{"own_tmpfs_as_nobody", "", "", true, k_own_tmpfs, true},
        SandboxPlace{"switched_off", "FILE_DROP_SUITE_CONTAINMENT_OFF", "sandbox_fs", false,
                     "sandboxes are directories in TMPDIR (file systems of their own switched off)",
                     false},
        SandboxPlace{"kept_failed", "FILE_DROP_SUITE_KEEP_FAILED", "1", false,
                     "sandboxes are directories in TMPDIR (FILE_DROP_SUITE_KEEP_FAILED=1 keeps "
                     "them on disk)",
                     false}),
    [](const testing::TestParamInfo<SandboxPlace>& row) { return std::string(row.param.name); });

// The fallback where no PID namespace can be made, forced the same way: the suite says so, and a
// product's daemon is still gone once the run is over (the orphan sweep).
TEST(SuiteContainment, WithoutNamespacesTheSuiteSaysSoAndStillEndsWhatTheProductLeft) {
    SuiteRun run("leaves_daemon");
    run.env("FILE_DROP_SUITE_CONTAINMENT_OFF", "namespaces");
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stderr_bytes,
                         "file_drop_integration: products run in process groups of their own (PID "
                         "namespaces switched off)"))
        << outcome.stderr_bytes;
    const std::string daemon = run.trace()["daemon_pid"];
    ASSERT_FALSE(daemon.empty());
    EXPECT_TRUE(support::wait_until_ended(std::stoi(daemon), 5s)) << "the daemon outlived the run";
}

}  // namespace

namespace {

// A failure says how the product ran and what it wrote, in notes after the message: the output
// the message does not show (standard output here), and not the one it shows.
TEST(SuiteNotes, AFailureNamesTheRunAndShowsTheOutputItsMessageDoesNot) {
    const SuiteRun run("exit_1");
    const auto outcome = run.run({"--gtest_filter=*scan_emits_file_drop_event"});
    EXPECT_EQ(outcome.exit_code, 101);
    const std::string home = run.trace()["home"];
    const std::string agent = run.trace()["agent"];
    ASSERT_FALSE(home.empty());
    EXPECT_TRUE(contains(outcome.stdout_bytes,
                         fmt::format(": vesk ran as: {} poll {} listen --setup --timeout 800 "
                                     "--pulse-interval 3 in {}/work, with HOME={} USERPROFILE={} "
                                     "ZOR_HOME={}/.zor ZOR_TRAMPOLINE_GUARD=1 TMPDIR={}/tmp\n",
                                     FAKE_PRODUCT, agent, home, home, home, home, home)))
        << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stdout_bytes, ": vesk's standard output: (empty)\n"))
        << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, ": vesk's standard error:"))
        << outcome.stdout_bytes;
    // The product exited 1: the note of its confinement says why that may matter.
    if (support::landlock_abi() != 0) {
        EXPECT_TRUE(contains(outcome.stdout_bytes, ": vesk could write only inside its sandbox ("))
            << outcome.stdout_bytes;
    }
}

// A failure of a run that exited 0 keeps the note of its confinement to one clause.
TEST(SuiteNotes, AFailureOfARunThatExitedZeroNotesItsConfinementBriefly) {
    if (support::landlock_abi() == 0) {
        GTEST_SKIP() << "no Landlock here: writes are not confined, and no note says they are";
    }
    const SuiteRun run("event_delivered");
    const auto outcome = run.run({"--gtest_filter=*scan_emits_file_drop_event"});
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_TRUE(contains(outcome.stdout_bytes, ": vesk could write only inside its sandbox\n"))
        << outcome.stdout_bytes;
}

// Every message of the stale-start case shows both outputs: its notes do not repeat them.
TEST(SuiteNotes, ACaseWhoseMessagesShowBothOutputsDoesNotRepeatThem) {
    const SuiteRun run("stale_as_fresh");
    const auto outcome =
        run.run({"--gtest_filter=*stale_signoff_md_does_not_kill_fresh_live_start"});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stdout_bytes, ": vesk ran as: ")) << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, ": vesk's standard error:"))
        << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, ": vesk's standard output:"))
        << outcome.stdout_bytes;
}

}  // namespace
