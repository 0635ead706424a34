#pragma once

// One row of the fault table: a behaviour of the fake product, the one suite case it is run
// against, and what must come out of that run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_outcome.hpp"

namespace fault_table {

/// Which build of the suite a row runs.
enum class Product { fake, missing };

enum class Verdict { ok, failed };

/// What a row's own check sees of its run.
struct RowRun {
    /// The suite's run.
    const support::RunOutcome& outcome;
    /// From the suite's start to its end.
    std::chrono::steady_clock::duration elapsed;
    /// The largest resident set of the suite (and of any product, when one grew larger), as the
    /// runner reports it for this run alone.
    long peak_resident_kib;
    /// The directory outside the sandbox that the row laid out, when it did.
    std::filesystem::path outside;
    /// A text of the row's with its placeholders ({home}, {agent}, ...) filled as in its failure.
    std::function<std::string(std::string_view)> expand;
    /// The fake's trace, in the suite's TMPDIR/trace.
    std::filesystem::path trace_file;
    /// The entries the table added to its own environment for the suite, in order.
    std::vector<std::pair<std::string, std::string>> suite_env;
};

struct FaultRow {
    /// The test-name suffix: letters, digits and underscores.
    std::string name;
    /// FAKE_VESK_BEHAVIOUR for the run.
    std::string behaviour;
    /// The suite case the run is filtered to.
    std::string case_name;
    /// The suite's exit status: 0 when no case failed, 101 otherwise.
    int exit_status;
    Verdict verdict;
    /// For a failing row, the failure exactly as the suite reports it after "Failure\n", with
    /// placeholders ({home}, {agent}, {commune_written}, {signoff_written}) filled from the trace
    /// of the fake's run, and {outside} from the directory the row laid out; "{{" is a "{".
    std::optional<std::string> failure;
    Product product = Product::fake;
    /// The value of the pass-through variable in place of the agreed one.
    std::optional<std::string> passthrough;
    /// Lays out files in a directory outside the sandbox (in the row's temporary directory)
    /// before the run; the fake finds it in FAKE_VESK_OUTSIDE. The table then asserts that each
    /// regular file laid out there is byte for byte and in its last write unchanged after the
    /// run, and that no entry was added beside one.
    std::function<void(const std::filesystem::path& outside)> lay_outside;
    /// Assertions of the row's own about its run: the bound it is about.
    std::function<void(const RowRun&)> check;
    /// Whether `failure` is only the start of the message, the rest being the check's to judge.
    bool failure_is_prefix = false;
    /// FILE_DROP_SUITE_CONTAINMENT_OFF for the run: "landlock,mounts" for a row whose product
    /// must write where the kernel would refuse it (through a link out of its sandbox, say), so
    /// that what the row checks is the suite's own reading of what such a product leaves.
    std::string containment_off;
    /// FILE_DROP_SUITE_WRITABLE_DIRS for the run in place of the trace's directory. The suite
    /// refuses a setting it cannot use before it starts a product, so the fake does not run.
    std::optional<std::string> writable_dirs;
};

/// How the suite ends a refusal of a symbolic link that leads out of the sandbox.
inline const std::string k_leads_out =
    ", which leads out of the sandbox home; the suite reads nothing outside it";

/// The suite's cases, as the harness names them.
inline constexpr std::string_view k_scan = "scan_emits_file_drop_event";
inline constexpr std::string_view k_signoff = "signoff_listener_exits_zero";
inline constexpr std::string_view k_init_stale =
    "listener_emits_init_stale_signoff_status_for_stale_file";
inline constexpr std::string_view k_stale_start = "stale_signoff_md_does_not_kill_fresh_live_start";
inline constexpr std::string_view k_download = "psyche_download_appends_pending_commune";
inline constexpr std::string_view k_download_both =
    "psyche_download_appends_both_pending_when_both_exist";

/// A row whose run must pass.
FaultRow passes(std::string name, std::string behaviour, std::string_view case_name);

/// A row whose run must fail with a check's own message (GoogleTest shows it after "Failed").
FaultRow fails(std::string name, std::string behaviour, std::string_view case_name,
               std::string_view message);

/// A row whose run must fail the exit-code equality check: GoogleTest's report of the observed
/// value ("Some(1)", "None") against Some(0), then the case's message.
FaultRow fails_exit_check(std::string name, std::string behaviour, std::string_view case_name,
                          std::string_view observed, std::string_view message);

/// The row, with `check` as its own check.
FaultRow checked(FaultRow row, std::function<void(const RowRun&)> check);

/// The row, whose failure message must only start with the one it names.
FaultRow message_starts_with(FaultRow row);

/// The row, run without write confinement: its product writes through a link out of its
/// sandbox, which the kernel refuses where Landlock confines it; the suite's reading of what is
/// left must hold without it too.
FaultRow unconfined(FaultRow row);

/// The row with sandboxes on disk, not on file systems of their own: for a product that must
/// hard-link a file from outside into its sandbox, which no link can do across file systems.
FaultRow sandbox_on_disk(FaultRow row);

/// The row, with files laid out outside the sandbox by `lay` before its run.
FaultRow laid_out(FaultRow row, std::function<void(const std::filesystem::path&)> lay);

std::vector<FaultRow> listener_rows();
std::vector<FaultRow> download_rows();
std::vector<FaultRow> frame_rows();
/// Rows of the product's command as the fake saw it: its arguments, environment, working
/// directory and time limit, for each case.
std::vector<FaultRow> command_rows();

/// How long a row whose product ends at once may take: far past what the suite needs when it
/// reads within its bounds (at most its 2 s spool budget), far short of the table's own limit,
/// which a suite that blocked or read without end would run into.
inline constexpr std::chrono::seconds k_no_hang_bound{10};

/// The most memory the suite and its products may hold in a row: a suite that kept within its
/// bounds holds a few times 64 MiB at most, one that read a 1 GiB file or an endless spool
/// whole far more.
inline constexpr long k_peak_resident_bound_kib = 512L << 10;

/// Checks the run ended within k_no_hang_bound.
void expect_no_hang(const RowRun& run);
/// Checks the run ended within k_no_hang_bound and held at most k_peak_resident_bound_kib.
void expect_bounded(const RowRun& run);

/// Checks that the failure report shows a trace note with exactly one of `notes` (GoogleTest
/// prints "<file>:<line>: <note>" after "Google Test trace:").
void expect_trace_note(const RowRun& run, const std::vector<std::string>& notes);

/// Checks that the failure report shows `note` as one of its trace notes, wherever it stands
/// among them.
void expect_note(const RowRun& run, const std::string& note);

/// `text` as it stands in a row's message: each "{" doubled, so that no placeholder is filled in
/// it (an escape such as \u{1b}).
std::string literally(std::string_view text);

/// The rows of several groups, in order.
std::vector<FaultRow> joined(std::initializer_list<std::vector<FaultRow>> groups);

/// Every row of the table.
std::vector<FaultRow> all_rows();

}  // namespace fault_table
