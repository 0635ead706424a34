// Integration cases for vesk's file drops.
//
// Each working case builds a throwaway home directory, drops one or two Markdown files into
// <home>/work/.claude, runs one vesk command against that sandbox and judges what the run left:
// exit code, standard output and error, the psyche agent's spool, and the files on disk. The
// product is never linked in: its executable's absolute path is fixed at build time.
//
// This file holds the cases, in the order the contract lists them, then the table of cases and
// main. Each case makes its sandbox, agent and working directory with one call
// (make_case_sandbox) and gets its run back judged (JudgedRun: exit code, both texts, notes). The
// fixtures they share (reports, the sandbox home and its files, the product run, the spool
// reader) are the library in tests/suite/.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "case_runs.hpp"
#include "case_sandbox.hpp"
#include "case_selection.hpp"
#include "child_statuses.hpp"
#include "containment.hpp"
#include "interrupt_cleanup.hpp"
#include "judged_run.hpp"
#include "product_path.hpp"
#include "product_run.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"
#include "sandbox_fs.hpp"
#include "sandbox_home.hpp"
#include "spool_reader.hpp"
#include "spool_reader_mode.hpp"
#include "subreaper.hpp"
#include "temp_dir.hpp"
#include "text.hpp"
#include "working_directory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace suite;

// ---------------------------------------------------------------------------------------------
// Cases

/// Where a case is defined, for the harness's report.
struct CaseSite {
    int line;
};

#define SUITE_CASE(name)                      \
    constexpr CaseSite name##_site{__LINE__}; \
    void name()

SUITE_CASE(scan_emits_file_drop_event) {
    const CaseSandbox sandbox = make_case_sandbox("scan1");
    place_drop(sandbox.work, sandbox.agent, "commune", "phase 30 scan-emit test body");

    const JudgedRun run =
        run_listener(sandbox, {"--setup", "--timeout", "800", "--pulse-interval", "3"});
    ASSERT_EXITED_ZERO(run,
                       "listener should exit 0 (PULSE_TRIGGER or signoff); got code={} stderr={}",
                       to_string(run.exit_code()), run.shown_stderr());

    const std::string psyche = psyche_agent(sandbox.agent);
    const SpoolRead spool = pending_spool_bodies(sandbox.home(), psyche);
    const Notes spool_notes(spool_check_notes(sandbox.home(), psyche, spool, R"(type="file_drop")",
                                              R"(kind="commune")"));
    CHECK_SPOOL_JUDGED(spool);
    CHECK_OR_FAIL(has_event(spool.bodies, R"(type="file_drop")", R"(kind="commune")"),
                  "expected a file_drop kind=commune EVENT in {}'s spool; got {} bodies: {}",
                  psyche, spool.bodies.size(), shown_bodies(spool));
}

SUITE_CASE(wrapper_consume_happy_path) {}

SUITE_CASE(wrapper_retains_on_exit_nonzero) {}

SUITE_CASE(signoff_listener_exits_zero) {
    const CaseSandbox sandbox = make_case_sandbox("sgnf");
    const fs::path drop =
        place_drop(sandbox.work, sandbox.agent, "signoff", "phase 30 e2e signoff body");
    // A last write 60 s ahead of the clock makes the drop fresh for the listener.
    set_modified_time(drop, std::chrono::system_clock::now() + 60s);

    const JudgedRun run = run_listener(sandbox, {"--setup", "--timeout", "800"});
    ASSERT_EXITED_ZERO(run, "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code={} stderr={}",
                       to_string(run.exit_code()), run.shown_stderr());
    const bool confirmed = contains(run.stderr_text(), "signoff dropped");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(confirmed, run, Output::standard_error);
    CHECK_OR_FAIL(confirmed, "expected 'signoff dropped' confirmation on stderr; got: {}",
                  run.shown_stderr());

    const std::string psyche = psyche_agent(sandbox.agent);
    const SpoolRead spool = pending_spool_bodies(sandbox.home(), psyche);
    const Notes spool_notes(spool_check_notes(sandbox.home(), psyche, spool, R"(type="file_drop")",
                                              R"(kind="signoff")"));
    CHECK_SPOOL_JUDGED(spool);
    CHECK_OR_FAIL(has_event(spool.bodies, R"(type="file_drop")", R"(kind="signoff")"),
                  "expected file_drop kind=signoff EVENT in {}'s spool; bodies={}", psyche,
                  shown_bodies(spool));
}

SUITE_CASE(psyche_download_appends_pending_commune) {
    const CaseSandbox sandbox = make_case_sandbox("psdl");
    const fs::path drop =
        place_drop(sandbox.work, sandbox.agent, "commune", "delta content for SC6");

    const JudgedRun run = run_psyche_download(sandbox);
    ASSERT_EXITED_ZERO(run,
                       "psyche-download MUST exit 0 (Pending append makes payload Some); got "
                       "code={} stdout={} stderr={}",
                       to_string(run.exit_code()), run.shown_stdout(), run.shown_stderr());
    const std::string& stdout_text = run.stdout_text();
    const bool header_found = contains(stdout_text, "## Pending Commune (written ");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(header_found, run, Output::standard_output);
    CHECK_OR_FAIL(header_found, "expected mtime-shaped Pending Commune header on stdout; got: {}",
                  run.shown_stdout());
    const bool body_found = contains(stdout_text, "delta content for SC6");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(body_found, run, Output::standard_output);
    CHECK_OR_FAIL(body_found, "expected commune body on stdout; got: {}", run.shown_stdout());
    CHECK_OR_FAIL(path_exists(drop),
                  "D-E-01: drop file must persist post-run (psyche-download is read-only); "
                  "expected at {}",
                  drop.string());

    const fs::path& home = sandbox.home();
    const fs::path data_dir = home / ".zor";
    const fs::path context = live_context_path(home, sandbox.agent);
    const Notes context_notes(context_file_notes(home, context));
    // The data directory is listed only for the message of a missing context file.
    const bool context_exists = path_exists(context);
    const Listing data_dir_listing = context_exists ? Listing{} : list_dir(home, data_dir);
    const Notes data_dir_notes(listing_notes(data_dir, data_dir_listing));
    CHECK_OR_FAIL(context_exists,
                  "on-disk context file must be created at {}; ZOR_HOME contents under {} = {}",
                  context.string(), data_dir.string(), shown_listing(data_dir_listing));

    const std::string context_text = read_utf8_file(home, context);
    CHECK_OR_FAIL(contains(context_text, "## Pending Commune (written "),
                  "on-disk context missing header; got: {}", shown_quoted(context_text));
    CHECK_OR_FAIL(contains(context_text, "delta content for SC6"),
                  "on-disk context missing body; got: {}", shown_quoted(context_text));
}

SUITE_CASE(psyche_download_appends_both_pending_when_both_exist) {
    const CaseSandbox sandbox = make_case_sandbox("psdl2");
    const fs::path commune = place_drop(sandbox.work, sandbox.agent, "commune", "commune body one");
    const fs::path signoff = place_drop(sandbox.work, sandbox.agent, "signoff", "signoff body two");

    const JudgedRun run = run_psyche_download(sandbox);
    ASSERT_EXITED_ZERO(run, "psyche-download exit 0; stdout={}", run.shown_stdout());

    // Each text must be present. The kept part is the start of the stream, so a text found there
    // is found at its first place, and the order of two found texts is the order of the whole.
    const std::string& standard_output = run.stdout_text();
    const auto commune_at = standard_output.find("## Pending Commune (written ");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(commune_at != std::string::npos, run, Output::standard_output);
    CHECK_OR_FAIL(commune_at != std::string::npos, "missing Pending Commune mtime header");
    const auto signoff_at = standard_output.find("## Pending Signoff (written ");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(signoff_at != std::string::npos, run, Output::standard_output);
    CHECK_OR_FAIL(signoff_at != std::string::npos, "missing Pending Signoff mtime header");
    CHECK_OR_FAIL(commune_at < signoff_at,
                  "commune must precede signoff in append order (D11); commune@{} signoff@{} "
                  "stdout={}",
                  commune_at, signoff_at, run.shown_stdout());
    const bool commune_body_found = contains(standard_output, "commune body one");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(commune_body_found, run, Output::standard_output);
    CHECK_EXPR(commune_body_found, R"(stdout.contains("commune body one"))");
    const bool signoff_body_found = contains(standard_output, "signoff body two");
    CHECK_KEPT_WHOLE_UNLESS_FOUND(signoff_body_found, run, Output::standard_output);
    CHECK_EXPR(signoff_body_found, R"(stdout.contains("signoff body two"))");
    CHECK_OR_FAIL(path_exists(commune), "D-E-01: commune drop must persist: {}", commune.string());
    CHECK_OR_FAIL(path_exists(signoff), "D-E-01: signoff drop must persist: {}", signoff.string());

    const fs::path context = live_context_path(sandbox.home(), sandbox.agent);
    const Notes context_notes(context_file_notes(sandbox.home(), context));
    CHECK_OR_FAIL(path_exists(context), "on-disk context file must be created: {}",
                  context.string());
    const std::string ctx_body = read_utf8_file(sandbox.home(), context);
    const auto ctx_commune_at = ctx_body.find("## Pending Commune (written ");
    CHECK_OR_FAIL(ctx_commune_at != std::string::npos, "on-disk context missing commune header");
    const auto ctx_signoff_at = ctx_body.find("## Pending Signoff (written ");
    CHECK_OR_FAIL(ctx_signoff_at != std::string::npos, "on-disk context missing signoff header");
    CHECK_OR_FAIL(ctx_commune_at < ctx_signoff_at, "on-disk commune must precede signoff: {}",
                  shown_quoted(ctx_body));
    CHECK_EXPR(contains(ctx_body, "commune body one"), R"(ctx_body.contains("commune body one"))");
    CHECK_EXPR(contains(ctx_body, "signoff body two"), R"(ctx_body.contains("signoff body two"))");
}

SUITE_CASE(wrapper_kind_validation_rejects_rogue_kind) {}

SUITE_CASE(wrapper_path_validation_rejects_non_claude_dir) {}

SUITE_CASE(stale_signoff_md_does_not_kill_fresh_live_start) {
    const CaseSandbox sandbox = make_case_sandbox("stalesig");
    place_stale_signoff(sandbox.work, sandbox.agent, "gen42-stale-signoff-body-marker-XYZ");

    const JudgedRun run = run_listener(sandbox, {"--setup", "--timeout", "800"});

    // Both checks are negative: a stream not kept whole could hide the text they must not find.
    CHECK_KEPT_WHOLE(run, Output::standard_error);
    CHECK_OR_FAIL(!contains(run.stderr_text(), "signoff dropped"),
                  "listener exited via normal-flow signoff teardown — init-stale discriminator "
                  "did NOT suppress the soft-stop. stdout={} stderr={}",
                  run.shown_stdout(), run.shown_stderr());
    CHECK_KEPT_WHOLE(run, Output::standard_output);
    CHECK_OR_FAIL(!contains(run.stdout_text(), "<vesk_pending_signoff"),
                  "stdout still emits the deprecated `<vesk_pending_signoff>` marker. stdout={}",
                  run.shown_stdout());
}

SUITE_CASE(listener_emits_init_stale_signoff_status_for_stale_file) {
    const CaseSandbox sandbox = make_case_sandbox("inistale");
    place_stale_signoff(sandbox.work, sandbox.agent, "stale body");

    const JudgedRun run = run_listener(sandbox, {"--setup", "--timeout", "800"});
    const std::string status = fmt::format("INIT-STALE-SIGNOFF:{}", sandbox.agent);
    const bool status_found = contains_status(run.stderr_text(), status);
    const Notes status_notes(status_goes_on_notes(run.stderr_text(), status));
    CHECK_KEPT_WHOLE_UNLESS_FOUND(status_found, run, Output::standard_error);
    CHECK_OR_FAIL(status_found,
                  "stderr missing `{}` — listener init-stale discriminator did not fire. code={} "
                  "stdout={} stderr={}",
                  status, to_string(run.exit_code()), run.shown_stdout(), run.shown_stderr());
    CHECK_KEPT_WHOLE(run, Output::standard_error);
    CHECK_OR_FAIL(!contains(run.stderr_text(), "signoff dropped"),
                  "both INIT-STALE-SIGNOFF and `signoff dropped` present — discriminator "
                  "branches are not mutually exclusive. stderr={}",
                  run.shown_stderr());
}

// ---------------------------------------------------------------------------------------------
// Table of cases and entry

struct CaseRecord {
    const char* name;
    /// Set for a placeholder: the reason it is reported as ignored.
    const char* ignore_reason;
    int line;
    void (*body)();
};

// Handed to the harness in this order (alphabetical by name).
/// The record of the case defined as SUITE_CASE(name): its name, line and body all come from the
/// one name, so they cannot drift apart. `ignore_reason` is nullptr for a working case.
#define CASE_RECORD(name, ignore_reason)             \
    CaseRecord {                                     \
#name, ignore_reason, name##_site.line, name \
    }

// Handed to the harness in this order (alphabetical by name).
constexpr CaseRecord k_cases[] = {
    CASE_RECORD(listener_emits_init_stale_signoff_status_for_stale_file, nullptr),
    CASE_RECORD(psyche_download_appends_both_pending_when_both_exist, nullptr),
    CASE_RECORD(psyche_download_appends_pending_commune, nullptr),
    CASE_RECORD(scan_emits_file_drop_event, nullptr),
    CASE_RECORD(signoff_listener_exits_zero, nullptr),
    CASE_RECORD(stale_signoff_md_does_not_kill_fresh_live_start, nullptr),
    CASE_RECORD(wrapper_consume_happy_path,
                "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract "
                "locked by Plan 02 file_drop_handler_tests (unit)"),
    CASE_RECORD(wrapper_kind_validation_rejects_rogue_kind,
                "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"),
    CASE_RECORD(wrapper_path_validation_rejects_non_claude_dir,
                "path containment canonically covered by Plan 02 file_drop_handler_tests::G"),
    CASE_RECORD(wrapper_retains_on_exit_nonzero,
                "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision "
                "locked by Plan 02 unit tests"),
};

constexpr const char* k_suite_name = "file_drop_integration";

/// The suite's version, the project's (set by the build).
constexpr const char* k_suite_version = VESK_SUITE_VERSION;

/// The product's path as a report names it: valid UTF-8 and terminal-safe, whatever bytes the
/// path holds.
std::string product_path_shown() {
    return support::terminal_safe(support::lossy_utf8(product_path));
}

/// The value a placeholder carries as its test parameter, so that the harness's listing (and the
/// CTest discovery that reads it) tells placeholders from working cases.
constexpr const char* k_ignored_tag = "ignored";

/// Runs one case record's body; a placeholder is skipped with its reason unless the harness was
/// told to run ignored cases too.
class CaseTest : public testing::Test {
  public:
    explicit CaseTest(const CaseRecord& record) : m_record(record) {}

    void TestBody() override {
        // Each case's own XML report, under CTest one per case, says what was run and by which
        // suite.
        RecordProperty("product", product_path_shown());
        RecordProperty("suite_version", k_suite_version);
        // The same words as the suite's second line on standard error, which a CTest run, with
        // one process per case, never shows.
        RecordProperty("containment", support::containment_summary());
        if (m_record.ignore_reason != nullptr && !GTEST_FLAG_GET(also_run_disabled_tests)) {
            // GTEST_SKIP() with the placeholder's own position rather than this line's.
            GTEST_MESSAGE_AT_(__FILE__, m_record.line, m_record.ignore_reason,
                              testing::TestPartResult::kSkip);
            return;
        }
        try {
            m_record.body();
        } catch (const StepFailure& failure) {
            ADD_FAILURE_AT(failure.where().file_name(), static_cast<int>(failure.where().line()))
                << failure.what();
        }
    }

  private:
    const CaseRecord& m_record;
};

void register_cases() {
    for (const CaseRecord& record : k_cases) {
        const char* value_param = record.ignore_reason != nullptr ? k_ignored_tag : nullptr;
        testing::RegisterTest(k_suite_name, record.name, nullptr, value_param, __FILE__,
                              record.line, [&record]() -> testing::Test* {
                                  // GoogleTest takes ownership of the case object.
                                  return std::make_unique<CaseTest>(record).release();
                              });
    }
}

/// The help flags that GoogleTest 1.12 does not take itself; main hands each on as --help.
bool is_short_help_flag(std::string_view arg) {
    return arg == "-h" || arg == "-?" || arg == "/?";
}

bool is_help_flag(std::string_view arg) {
    return arg == "--help" || arg == "--gtest_help" || is_short_help_flag(arg);
}

/// Says on standard error when the run selected no case; false when it had to run a case
/// (under CTest) and ran none, which fails the run.
bool judge_selection(const testing::UnitTest& unit) {
    if (const auto note = suite::empty_selection_note(unit)) {
        std::fprintf(stderr, "file_drop_integration: %s\n", note->c_str());
    }
    if (suite::case_required() && !suite::ran_any_case(unit)) {
        std::fprintf(stderr, "file_drop_integration: %s=1, but this run ran no case\n",
                     suite::k_require_case_variable);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The suite started again to read one spool copy (where its reader cannot be forked) is
    // nothing else: no case, no clean-up, no report.
    if (const int code = suite::run_spool_reader_mode(argc, argv); code >= 0) {
        return code;
    }
    try {
        // A working directory removed before the start would make GoogleTest abort.
        support::require_working_directory();
        // While this is the only thread, which the kernel requires: sandboxes get file systems
        // of their own, bounded, in a mount namespace of the suite's. A kept sandbox must
        // outlive that namespace, so with the switch on they stay on disk.
        support::enter_sandbox_mount_namespace(
            suite::keep_failed_sandboxes() ? support::KeepOnDisk::yes : support::KeepOnDisk::no);
        // Then, before any other thread exists: TMPDIR is fixed up in the environment the
        // products inherit, and every later thread inherits the blocked signals, so that an
        // interrupted run still kills its products and removes its sandboxes.
        support::normalise_tmpdir();
        // Before any product starts: each run learns its product's end by reaping it.
        support::keep_child_statuses();
        support::install_interrupt_cleanup();
        // Where products cannot run in PID namespaces of their own, a descendant that leaves
        // the product's group is re-parented to us, so that the runner can still kill and reap it.
        support::become_child_subreaper();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "file_drop_integration: cannot start: %s\n", error.what());
        return 101;
    }
    std::fprintf(stderr, "file_drop_integration %s: runs the product %s\n", k_suite_version,
                 product_path_shown().c_str());
    std::fprintf(stderr, "file_drop_integration: %s\n", support::containment_summary().c_str());

    // Left alone, GoogleTest would take a short help flag for an argument of ours and the whole
    // suite would run; as --help it prints its help and runs no case.
    static char long_help[] = "--help";
    for (int i = 1; i < argc; ++i) {
        if (is_short_help_flag(argv[i])) {
            argv[i] = long_help;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    bool asked_for_help = false;
    for (int i = 1; i < argc; ++i) {
        if (!is_help_flag(argv[i])) {
            std::fprintf(stderr, "file_drop_integration: unknown argument '%s' (see --help)\n",
                         argv[i]);
            return 101;
        }
        asked_for_help = true;
    }
    // GoogleTest would end a run it cannot shard with status 1; the sharding belongs to the
    // command line, whose faults end with 101. Help runs no case, so sharding does not matter.
    if (const auto problem = suite::sharding_problem(); problem && !asked_for_help) {
        std::fprintf(stderr, "file_drop_integration: %s\n", problem->c_str());
        return 101;
    }
    register_cases();
    const bool failed = RUN_ALL_TESTS() != 0;
    if (asked_for_help) {
        return 0;
    }
    return judge_selection(*testing::UnitTest::GetInstance()) && !failed ? 0 : 101;
}
