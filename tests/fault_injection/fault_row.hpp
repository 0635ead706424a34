#pragma once

// One row of the fault table: a behaviour of the fake product, the one suite case it is run
// against, and what must come out of that run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fault_table {

/// Which build of the suite a row runs.
enum class Product { fake, missing };

enum class Verdict { ok, failed };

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
    /// of the fake's run.
    std::optional<std::string> failure;
    Product product = Product::fake;
    /// The value of the pass-through variable in place of the agreed one.
    std::optional<std::string> passthrough;
};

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

std::vector<FaultRow> listener_rows();
std::vector<FaultRow> download_rows();
std::vector<FaultRow> frame_rows();

/// Every row of the table.
std::vector<FaultRow> all_rows();

}  // namespace fault_table
