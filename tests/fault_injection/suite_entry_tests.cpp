// The suite as a whole, as its users start it: what a full run lists, skips and returns, what an
// invalid command line does, and what an interrupt leaves behind. Each test runs the build of the
// suite against the fake product, with a temporary directory of its own.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command.hpp"
#include "fake_contract.hpp"
#include "suite_output.hpp"
#include "temp_dir.hpp"
#include "unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

/// One run of the suite against the fake, in a temporary directory of its own that also holds
/// the fake's trace.
class SuiteRun {
  public:
    /// Without a behaviour, the run passes on whatever this process has in FAKE_VESK_BEHAVIOUR.
    explicit SuiteRun(std::optional<std::string> behaviour) : m_behaviour(std::move(behaviour)) {}

    support::Command command(const std::vector<std::string>& args) const {
        support::Command suite(SUITE_VS_FAKE);
        if (m_behaviour) {
            suite.env(std::string(fake_vesk::k_behaviour_variable), *m_behaviour);
        }
        suite.env(std::string(fake_vesk::k_trace_variable), trace_file().string())
            .env(std::string(fake_vesk::k_passthrough_variable),
                 std::string(fake_vesk::k_passthrough_value))
            .env("TMPDIR", m_temp.path().string())
            .args(args)
            .timeout(90s);
        return suite;
    }

    support::RunOutcome run(const std::vector<std::string>& args) const {
        return command(args).run_and_capture();
    }

    fs::path trace_file() const { return m_temp.path() / "trace"; }

    /// What the suite and the products left in the temporary directory, the trace aside.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> left = entries_in(m_temp.path());
        std::erase(left, "trace");
        return left;
    }

    suite_output::Trace trace() const { return suite_output::read_trace(trace_file()); }

    /// Waits, at most `bound` (a safety net), until the trace holds `line`; watches the
    /// directory, so nothing sleeps.
    bool wait_for_trace_line(std::string_view line, std::chrono::milliseconds bound) const {
        const support::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch || ::inotify_add_watch(watch.get(), m_temp.path().c_str(),
                                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE) < 0) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            std::ifstream in(trace_file());
            for (std::string seen; std::getline(in, seen);) {
                if (seen == line) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{watch.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            std::array<char, 4096> events{};
            // Only the wake-up matters; the trace is read again from the start.
            static_cast<void>(::read(watch.get(), events.data(), events.size()));
        }
    }

  private:
    std::optional<std::string> m_behaviour;
    support::TempDir m_temp = support::TempDir::create("suite-entry-");
};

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

TEST(SuiteEntry, HelpPrintsTheHarnessOptionsAndRunsNothing) {
    const SuiteRun run("good");
    const auto outcome = run.run({"--help"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(contains(outcome.stdout_bytes, "--gtest_filter")) << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]"));
}

/// Whether the process `pid` has ended (a zombie counts: its parent is gone).
bool ended(pid_t pid, std::chrono::milliseconds bound) {
    const support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!pidfd) {
        return errno == ESRCH;
    }
    pollfd watch{pidfd.get(), POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(bound.count())) == 1;
}

class SuiteInterrupt : public testing::TestWithParam<int> {};

TEST_P(SuiteInterrupt, KillsTheProductRemovesTheSandboxAndDiesByTheSignal) {
    const int signal = GetParam();
    // The stale listener case with a product that hangs: it would run into the 15 s limit.
    const SuiteRun run("hang");
    std::optional<support::RunOutcome> outcome;
    std::thread suite([&] {
        outcome = run.run({fmt::format(
            "--gtest_filter={}.stale_signoff_md_does_not_kill_fresh_live_start", k_suite)});
    });
    const bool hanging = run.wait_for_trace_line("state=hanging", 30s);
    const auto trace = run.trace();
    const pid_t product = trace.contains("pid") ? std::stoi(trace.at("pid")) : -1;
    // The product's parent is the suite; stop that parent.
    pid_t suite_pid = -1;
    if (product > 0) {
        std::ifstream stat(fmt::format("/proc/{}/stat", product));
        std::string field;
        for (int i = 0; i < 4 && stat >> field; ++i) {
        }
        suite_pid = std::stoi(field);
    }
    if (hanging && suite_pid > 0) {
        ::kill(suite_pid, signal);
    }
    suite.join();

    ASSERT_TRUE(hanging) << "the product never reached its hang";
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->term_signal, signal) << outcome->stdout_bytes << outcome->stderr_bytes;
    EXPECT_FALSE(outcome->exit_code.has_value());
    EXPECT_TRUE(ended(product, 10s)) << "the product " << product << " outlived the suite";
    EXPECT_EQ(run.left_behind(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteInterrupt, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& row) {
                             return std::string(sigabbrev_np(row.param));
                         });

}  // namespace
