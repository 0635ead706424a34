// Rows for the four listener cases: each failure of their tables caused by one fault of the
// product, and the products that differ only where the cases leave the listener free.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_contract.hpp"
#include "fault_row.hpp"
#include "outside_spool.hpp"
#include "suite_output.hpp"

namespace fault_table {
namespace {

using suite_output::count_of;

const std::string k_scan_exit = "listener should exit 0 (PULSE_TRIGGER or signoff); got code=";
const std::string k_scan_spool =
    "expected a file_drop kind=commune EVENT in {agent}-psyche's spool; ";
const std::string k_scan_event_log = "file_drop commune -> {agent}-psyche\n";

const std::string k_signoff_exit = "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=";
const std::string k_signoff_confirmation =
    "expected 'signoff dropped' confirmation on stderr; got: ";
const std::string k_signoff_spool =
    "expected file_drop kind=signoff EVENT in {agent}-psyche's spool; bodies=";
const std::string k_signoff_event_log = "file_drop signoff -> {agent}-psyche\n";

const std::string k_status_missing =
    "stderr missing `INIT-STALE-SIGNOFF:{agent}` — listener init-stale discriminator did not fire. "
    "code=";
/// The note of a stale status whose name goes on with the drop file's name.
const std::string k_status_goes_on_note =
    "standard error holds INIT-STALE-SIGNOFF:{agent} only followed by "
    "\"-signoff.md (stale, left from before)\": the status counts only where the agent's name "
    "ends, and '-' goes on with a name";
const std::string k_both_branches =
    "both INIT-STALE-SIGNOFF and `signoff dropped` present — discriminator branches are not "
    "mutually exclusive. stderr=";

const std::string k_teardown =
    "listener exited via normal-flow signoff teardown — init-stale discriminator did NOT suppress "
    "the soft-stop. stdout=";
const std::string k_marker =
    "stdout still emits the deprecated `<vesk_pending_signoff>` marker. stdout=";
const std::string k_stale_marker_line =
    "<vesk_pending_signoff>gen42-stale-signoff-body-marker-XYZ</vesk_pending_signoff>\n";

/// What a reader makes of the fake's mixed spool: the pending text bodies, in id order.
const std::string k_mixed_rows_pending =
    R"(["first pending", "quoted \"body\", back\\slash,\nline two\ttab", "last pending"])";

/// Invalid UTF-8 as the suite shows it: one U+FFFD per maximal invalid subpart.
const std::string k_bad_bytes_text = "\uFFFD\uFFFD bad bytes \uFFFD\n";

/// The note after the failure when a bound of the suite cut its read of the spool.
std::string cut_note(std::string_view why) {
    return fmt::format("the suite stopped reading the spool: {}", why);
}

/// The psyche agent's spool in the sandbox, as the suite's notes name it.
const std::string k_spool_path = "{home}/.zor/veskery/{agent}-psyche/spool.db";

/// The row's check: the suite's note about its read of the spool, `note` with its placeholders
/// filled, stands after the failure; then `also`, the check of the row's bound, when it has one.
std::function<void(const RowRun&)> spool_note(std::string note,
                                              std::function<void(const RowRun&)> also = {}) {
    return [note = std::move(note), also = std::move(also)](const RowRun& run) {
        expect_trace_note(run, {run.expand(note)});
        if (also) {
            also(run);
        }
    };
}

/// A note that the suite did not read the spool, and why.
std::function<void(const RowRun&)> refused(std::string why,
                                           std::function<void(const RowRun&)> also = {}) {
    return spool_note("the suite did not read the spool: " + why, std::move(also));
}

/// What the suite says of a `messages` that is a view, so refused by name.
const std::string k_view = "`messages` is a view, not an ordinary table with stored columns";

/// A run whose failure comes without a note about the suite's read of the spool (nothing to say
/// about a spool that is not there), only the one that says where the spool is not and which
/// spools there are instead: the listener's own agent's.
void expect_spool_elsewhere(const RowRun& run) {
    const std::string& out = run.outcome.stdout_bytes;
    for (const std::string_view note :
         {": the suite did not read the spool", ": the suite could not read the spool",
          ": the spool's reader ended"}) {
        EXPECT_EQ(out.find(note), std::string::npos) << note;
    }
    expect_trace_note(
        run,
        {run.expand("the spool {home}/.zor/veskery/{agent}-psyche/spool.db does not exist; "
                    "the spools under {home}/.zor/veskery: [\"{home}/.zor/veskery/{agent}\"]")});
}

/// Lays out the two super-journals a hot journal in the sandbox may name: a regular file that
/// must survive the run, and a FIFO that must not block it.
void lay_super_journals(const std::filesystem::path& outside) {
    std::ofstream(outside / fake_vesk::k_outside_super_journal)
        << "laid out outside the sandbox; a super-journal's playback would delete it\n";
    const auto fifo = outside / fake_vesk::k_outside_super_journal_fifo;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
}

/// The suite's note after a text or list it cut.
std::string left_out(std::size_t bytes) {
    return fmt::format("\u2026 [{} more bytes not shown]", bytes);
}

/// What the scan case lists of the spool of many rows: the filler rows that fill the 64 KiB a
/// message shows, and a note of the rest of the 100000 it read.
std::string many_rows_listing() {
    constexpr std::size_t shown_limit = std::size_t{64} << 10;
    constexpr std::size_t read_rows = 100'000;
    constexpr std::size_t shown_rows = shown_limit / fake_vesk::k_filler_row_bytes;
    std::string list = "[";
    for (std::size_t row = 1; row <= shown_rows; ++row) {
        list += fmt::format("{}{:?}", row == 1 ? "" : ", ", fake_vesk::filler_row_body(row));
    }
    return list + "]" + left_out((read_rows - shown_rows) * fake_vesk::k_filler_row_bytes);
}

/// What the scan case lists of the spool of huge bodies: the two it kept, of which the 64 KiB a
/// message shows of the first.
std::string huge_bodies_listing() {
    constexpr std::size_t shown_limit = std::size_t{64} << 10;
    return fmt::format("[\"{}\"]", std::string(shown_limit, 'b')) +
           left_out(2 * fake_vesk::k_huge_body_bytes - shown_limit);
}

/// Lays out the directory that the product makes its data directory link to.
void lay_data_dir(const std::filesystem::path& outside) {
    std::filesystem::create_directory(outside / "zor");
}

void lay_rollback_spool(const std::filesystem::path& outside) {
    lay_outside_spool(outside, OutsideJournal::rollback);
}

void lay_spool_with_log(const std::filesystem::path& outside) {
    lay_outside_spool(outside, OutsideJournal::wal_left_behind);
}

/// How the suite explains a missing exit code of a product that ran into the listener's limit:
/// by the limit, once the runner reports it, and until then by the signal that killed it.
const std::vector<std::string> k_killed_at_limit = {"vesk was killed at the 15 s limit"};

/// The exit-code message of a listener that wrote k_long_stderr_bytes before its own lines and
/// exited 1: standard error's first and last 32 KiB with the count of the bytes between, once.
void expect_long_stderr_shown_once(const RowRun& run) {
    constexpr std::size_t end_bytes = std::size_t{32} << 10;
    const std::string end = run.expand(k_scan_event_log + "exiting with code 1\n");
    std::string whole;
    while (whole.size() < fake_vesk::k_long_stderr_bytes) {
        whole += std::string(1023, 'e') + "\n";
    }
    whole += end;
    const std::string message =
        fmt::format("{}Some(1) stderr={}\u2026 [{} bytes not shown] \u2026{}\n",
                    run.expand(k_scan_exit), whole.substr(0, end_bytes),
                    whole.size() - 2 * end_bytes, whole.substr(whole.size() - end_bytes));
    const std::string& out = run.outcome.stdout_bytes;
    EXPECT_EQ(count_of(out, message), 1U) << "expected once:\n" << message;
    // Shown in the message, its end is not repeated in the notes.
    EXPECT_EQ(count_of(out, end), 1U);
    EXPECT_LT(out.size(), std::size_t{96} << 10);
}

std::vector<FaultRow> scan_rows() {
    const auto c = k_scan;
    return {
        passes("scan_good", "good", c),
        passes("scan_extra_output", "extra_output", c),
        passes("scan_reads_stdin_first", "reads_stdin_first", c),
        passes("scan_markers_reversed", "markers_reversed", c),
        passes("scan_event_after_unreadable_rows", "spool_mixed_rows_then_event", c),
        // JSON in the schema runs on no read: a correct spool.
        passes("scan_spool_json_schema", "spool_json_schema", c),
        passes("scan_stderr_flood", "stderr_flood", c),
        passes("scan_stderr_not_utf8", "stderr_not_utf8", c),
        passes("scan_stderr_controls", "stderr_controls", c),
        passes("scan_data_dir_behind_relative_link", "data_dir_behind_relative_link", c),
        passes("scan_data_dir_behind_absolute_link", "data_dir_behind_absolute_link", c),
        fails_exit_check(
            "scan_exit_1", "exit_1", c, "Some(1)",
            k_scan_exit + "Some(1) stderr=" + k_scan_event_log + "exiting with code 1\n"),
        checked(message_starts_with(fails_exit_check("scan_exit_1_after_long_stderr",
                                                     "long_stderr_exit_1", c, "Some(1)",
                                                     k_scan_exit + "Some(1) stderr=eeee")),
                expect_long_stderr_shown_once),
        fails_exit_check("scan_exit_1_stderr_not_utf8", "not_utf8_exit_1", c, "Some(1)",
                         k_scan_exit + "Some(1) stderr=" + k_bad_bytes_text + k_scan_event_log +
                             "exiting with code 1\n"),
        // What the product wrote is shown terminal-safe: its controls as escapes.
        fails_exit_check("scan_exit_1_with_controls", "controls_exit_1", c, "Some(1)",
                         k_scan_exit +
                             "Some(1) stderr=" + literally(fake_vesk::k_control_text_shown) +
                             k_scan_event_log + "exiting with code 1\n"),
        checked(fails_exit_check("scan_hangs_past_limit", "hang", c, "None",
                                 k_scan_exit + "None stderr=" + k_scan_event_log),
                [](const RowRun& run) { expect_trace_note(run, k_killed_at_limit); }),
        checked(fails("scan_event_in_own_spool", "spool_in_own_agent", c,
                      k_scan_spool + "got 0 bodies: []"),
                expect_spool_elsewhere),
        // The list shows the pending body only; the notes say why the event did not count.
        checked(fails("scan_event_delivered", "event_delivered", c,
                      k_scan_spool + R"(got 1 bodies: ["<vesk_pulse from=\"{agent}\"/>"])"),
                [](const RowRun& run) {
                    const std::string note = run.expand(
                        R"(: the spool's `messages` holds 2 rows; not counted: id 1 (delivered), )"
                        R"(id 2 (another event: "<vesk_pulse from=\"{agent}\"/>"))"
                        "\n");
                    EXPECT_NE(run.outcome.stdout_bytes.find(note), std::string::npos) << note;
                }),
        fails(
            "scan_markers_in_separate_bodies", "markers_split", c,
            k_scan_spool +
                R"(got 2 bodies: ["<vesk_event type=\"file_drop\" from=\"{agent}\">phase 30 scan-emit test body</vesk_event>", )"
                R"("<vesk_note kind=\"commune\" from=\"{agent}\"/>"])"),
        fails(
            "scan_event_of_other_kind", "event_wrong_kind", c,
            k_scan_spool +
                R"(got 1 bodies: ["<vesk_event type=\"file_drop\" kind=\"signoff\" from=\"{agent}\">phase 30 scan-emit test body</vesk_event>"])"),
        fails("scan_spool_mixed_rows", "spool_mixed_rows", c,
              k_scan_spool + "got 3 bodies: " + k_mixed_rows_pending),
        checked(fails("scan_spool_not_a_database", "spool_not_a_database", c,
                      k_scan_spool + "got 0 bodies: []"),
                spool_note("the suite could not read the spool: file is not a database")),
        checked(fails("scan_spool_without_messages_table", "spool_other_table", c,
                      k_scan_spool + "got 0 bodies: []"),
                spool_note("the suite could not read the spool: no such table: messages")),
        fails("scan_spool_empty_table", "spool_empty_table", c, k_scan_spool + "got 0 bodies: []"),

        // Spools the suite must not open, or must stop reading.
        checked(fails("scan_spool_fifo", "spool_fifo", c, k_scan_spool + "got 0 bodies: []"),
                refused(k_spool_path + " is a FIFO", expect_no_hang)),
        checked(fails("scan_spool_journal_fifo", "spool_journal_fifo", c,
                      k_scan_spool + "got 0 bodies: []"),
                refused(k_spool_path + "-journal is a FIFO", expect_no_hang)),
        checked(
            laid_out(fails("scan_spool_link_outside", "spool_link_outside", c,
                           k_scan_spool + "got 0 bodies: []"),
                     lay_rollback_spool),
            refused(k_spool_path + R"( is a symbolic link to "{outside}/spool.db")" + k_leads_out)),
        checked(
            sandbox_on_disk(unconfined(
                laid_out(fails("scan_spool_hard_links_outside", "spool_hard_links_outside", c,
                               k_scan_spool + "got 0 bodies: []"),
                         lay_spool_with_log))),
            refused(k_spool_path + " has 2 links, and another one may lead outside the sandbox")),
        checked(unconfined(laid_out(fails("scan_data_dir_link_outside", "data_dir_link_outside", c,
                                          k_scan_spool + "got 0 bodies: []"),
                                    lay_data_dir)),
                refused(R"({home}/.zor is a symbolic link to "{outside}/zor")" + k_leads_out)),
        // A hot journal is never played back: what it names outside survives, a FIFO it names
        // blocks nothing, and the events in the spool still count.
        checked(laid_out(passes("scan_spool_hot_journal_names_outside_file",
                                "spool_hot_journal_outside_file", c),
                         lay_super_journals),
                expect_no_hang),
        checked(laid_out(passes("scan_spool_hot_journal_names_outside_fifo",
                                "spool_hot_journal_outside_fifo", c),
                         lay_super_journals),
                expect_no_hang),
        // A messages that is no ordinary table is refused by name, before any of its SQL runs.
        checked(fails("scan_spool_endless_view", "spool_endless_view", c,
                      k_scan_spool + "got 0 bodies: []"),
                refused(k_view, expect_bounded)),
        checked(fails("scan_spool_endless_view_none_pending", "spool_endless_view_none_pending", c,
                      k_scan_spool + "got 0 bodies: []"),
                refused(k_view, expect_bounded)),
        checked(fails("scan_spool_view_of_events", "spool_view_of_events", c,
                      k_scan_spool + "got 0 bodies: []"),
                refused("`Messages` is a view, not an ordinary table with stored columns")),
        checked(
            fails("scan_spool_virtual_table", "spool_virtual_table", c,
                  k_scan_spool + "got 0 bodies: []"),
            refused("`messages` is a virtual table, not an ordinary table with stored columns")),
        checked(fails("scan_spool_slow_generated_column", "spool_slow_generated_column", c,
                      k_scan_spool + "got 0 bodies: []"),
                refused("`messages` has a virtual generated column, `body`; the suite reads only "
                        "stored columns",
                        expect_no_hang)),
        checked(fails("scan_spool_memory_hungry_view", "spool_memory_hungry_view", c,
                      k_scan_spool + "got 0 bodies: []"),
                refused(k_view, expect_bounded)),
        // The message lists what was read; the note after it says which bound cut the read.
        checked(fails("scan_spool_many_rows", "spool_many_rows", c,
                      k_scan_spool + "got 100000 bodies: " + many_rows_listing()),
                spool_note(cut_note("it holds more than the 100000 rows the suite reads"),
                           expect_bounded)),
        checked(fails("scan_spool_huge_bodies", "spool_huge_bodies", c,
                      k_scan_spool + "got 2 bodies: " + huge_bodies_listing()),
                spool_note(cut_note("its bodies pass the 64 MiB the suite keeps"), expect_bounded)),
    };
}

std::vector<FaultRow> signoff_rows() {
    const auto c = k_signoff;
    const std::string teardown_log = "signoff dropped\n" + k_signoff_event_log;
    return {
        passes("signoff_good", "good", c),
        passes("signoff_extra_output", "extra_output", c),
        passes("signoff_confirmation_in_longer_line", "confirmation_in_longer_line", c),
        passes("signoff_markers_reversed", "markers_reversed", c),
        passes("signoff_stderr_flood", "stderr_flood", c),
        passes("signoff_stderr_not_utf8", "stderr_not_utf8", c),
        // The confirmation lies in the part of standard error kept; what was dropped cannot
        // take it back.
        checked(passes("signoff_found_before_flood", "floods_after_output", c), expect_bounded),
        fails_exit_check(
            "signoff_exit_3", "exit_3", c, "Some(3)",
            k_signoff_exit + "Some(3) stderr=" + teardown_log + "exiting with code 3\n"),
        checked(fails_exit_check("signoff_killed_by_signal", "killed_by_signal", c, "None",
                                 k_signoff_exit + "None stderr=" + teardown_log),
                [](const RowRun& run) {
                    expect_trace_note(run, {"vesk was ended by signal 15 (SIGTERM)"});
                }),
        fails("signoff_confirmation_missing", "confirmation_missing", c,
              k_signoff_confirmation + k_signoff_event_log),
        fails("signoff_confirmation_capitalised", "confirmation_capitalised", c,
              k_signoff_confirmation + "Signoff dropped\n" + k_signoff_event_log),
        fails("signoff_confirmation_on_stdout", "confirmation_on_stdout", c,
              k_signoff_confirmation + k_signoff_event_log),
        fails("signoff_event_in_own_spool", "spool_in_own_agent", c, k_signoff_spool + "[]"),
        fails("signoff_event_delivered", "event_delivered", c,
              k_signoff_spool + R"(["<vesk_pulse from=\"{agent}\"/>"])"),
        fails(
            "signoff_markers_in_separate_bodies", "markers_split", c,
            k_signoff_spool +
                R"(["<vesk_event type=\"file_drop\" from=\"{agent}\">phase 30 e2e signoff body</vesk_event>", )"
                R"("<vesk_note kind=\"signoff\" from=\"{agent}\"/>"])"),
        fails(
            "signoff_event_of_other_kind", "event_wrong_kind", c,
            k_signoff_spool +
                R"(["<vesk_event type=\"file_drop\" kind=\"commune\" from=\"{agent}\">phase 30 e2e signoff body</vesk_event>"])"),
        fails("signoff_spool_mixed_rows", "spool_mixed_rows", c,
              k_signoff_spool + k_mixed_rows_pending),
        fails("signoff_spool_not_a_database", "spool_not_a_database", c, k_signoff_spool + "[]"),
        checked(
            fails("signoff_spool_endless_view", "spool_endless_view", c, k_signoff_spool + "[]"),
            refused(k_view, expect_bounded)),
        sandbox_on_disk(
            unconfined(laid_out(fails("signoff_spool_hard_links_outside",
                                      "spool_hard_links_outside", c, k_signoff_spool + "[]"),
                                lay_spool_with_log))),
        // A confirmation not found in the part of standard error kept may lie in the part not
        // kept.
        checked(message_starts_with(fails("signoff_confirmation_absent_before_flood",
                                          "confirmation_missing_floods_after", c,
                                          "cannot judge standard error: the product wrote ")),
                expect_bounded),
    };
}

std::vector<FaultRow> init_stale_rows() {
    const auto c = k_init_stale;
    return {
        passes("init_stale_good", "good", c),
        passes("init_stale_extra_output", "extra_output", c),
        passes("init_stale_exits_nonzero", "exit_3", c),
        passes("init_stale_killed_by_signal", "killed_by_signal", c),
        passes("init_stale_texts_on_other_streams", "stale_texts_on_other_streams", c),
        passes("init_stale_pending_marker_not_judged", "stale_pending_marker", c),
        passes("init_stale_stderr_flood", "stderr_flood", c),
        passes("init_stale_stderr_not_utf8", "stderr_not_utf8", c),
        // The status of this agent ends where a name cannot go on.
        passes("init_stale_status_at_end", "stale_status_at_end", c),
        passes("init_stale_status_then_dot", "stale_status_then_dot", c),
        passes("init_stale_status_then_space", "stale_status_then_space", c),
        passes("init_stale_status_then_colon", "stale_status_then_colon", c),
        passes("init_stale_status_of_psyche_agent_then_own",
               "stale_status_of_psyche_agent_then_own", c),
        // A status whose name goes on names another agent, "<agent>-psyche" included.
        fails("init_stale_status_of_psyche_agent", "stale_status_of_psyche_agent", c,
              k_status_missing + "Some(0) stdout= stderr=INIT-STALE-SIGNOFF:{agent}-psyche\n"),
        fails("init_stale_status_then_underscore", "stale_status_then_underscore", c,
              k_status_missing + "Some(0) stdout= stderr=INIT-STALE-SIGNOFF:{agent}_2\n"),
        fails("init_stale_status_then_digit", "stale_status_then_digit", c,
              k_status_missing + "Some(0) stdout= stderr=INIT-STALE-SIGNOFF:{agent}7\n"),
        fails("init_stale_status_then_letter", "stale_status_then_letter", c,
              k_status_missing + "Some(0) stdout= stderr=INIT-STALE-SIGNOFF:{agent}x\n"),
        // The drop file's name after the status goes on with the agent's name; the note says
        // what followed the status there and why it does not count.
        checked(fails("init_stale_status_then_drop_name", "stale_status_then_drop_name", c,
                      k_status_missing + "Some(0) stdout= stderr=INIT-STALE-SIGNOFF:{agent}"
                                         "-signoff.md (stale, left from before)\n"),
                [](const RowRun& run) { expect_note(run, run.expand(k_status_goes_on_note)); }),
        // The status is found in the part kept, but "signoff dropped" must be absent, and could
        // lie in the part that was not.
        checked(message_starts_with(fails("init_stale_found_before_flood", "floods_after_output", c,
                                          "cannot judge standard error: the product wrote ")),
                expect_bounded),
        fails("init_stale_status_missing", "stale_status_missing", c,
              k_status_missing + "Some(0) stdout= stderr="),
        fails("init_stale_status_lower_case", "stale_status_lower_case", c,
              k_status_missing + "Some(0) stdout= stderr=init-stale-signoff:{agent}\n"),
        fails("init_stale_status_on_stdout", "stale_status_on_stdout", c,
              k_status_missing + "Some(0) stdout=INIT-STALE-SIGNOFF:{agent}\n stderr="),
        fails("init_stale_treated_as_fresh", "stale_as_fresh", c,
              k_status_missing + "Some(0) stdout= stderr=signoff dropped\n" + k_signoff_event_log),
        fails("init_stale_both_branches", "stale_both_branches", c,
              k_both_branches + "INIT-STALE-SIGNOFF:{agent}\nsignoff dropped\n" +
                  k_signoff_event_log),
        // A status not found in the part of standard error kept may lie in the part not kept.
        checked(message_starts_with(fails("init_stale_status_absent_before_flood",
                                          "stale_status_missing_floods_after", c,
                                          "cannot judge standard error: the product wrote ")),
                expect_bounded),
    };
}

std::vector<FaultRow> stale_start_rows() {
    const auto c = k_stale_start;
    return {
        passes("stale_start_good", "good", c),
        passes("stale_start_extra_output", "extra_output", c),
        passes("stale_start_runs_until_limit", "hang", c),
        passes("stale_start_exits_nonzero", "exit_3", c),
        passes("stale_start_texts_on_other_streams", "stale_texts_on_other_streams", c),
        passes("stale_start_status_not_judged", "stale_status_missing", c),
        passes("stale_start_stderr_flood", "stderr_flood", c),
        passes("stale_start_stderr_not_utf8", "stderr_not_utf8", c),
        fails("stale_start_treated_as_fresh", "stale_as_fresh", c,
              k_teardown + " stderr=signoff dropped\n" + k_signoff_event_log),
        fails("stale_start_both_branches", "stale_both_branches", c,
              k_teardown + " stderr=INIT-STALE-SIGNOFF:{agent}\nsignoff dropped\n" +
                  k_signoff_event_log),
        fails("stale_start_teardown_before_marker", "stale_teardown_and_marker", c,
              k_teardown + k_stale_marker_line + " stderr=signoff dropped\n" + k_signoff_event_log),
        fails("stale_start_pending_marker", "stale_pending_marker", c,
              k_marker + k_stale_marker_line),
        // The marker could hide in what the suite did not keep: no verdict without all of it.
        checked(message_starts_with(fails("stale_start_stdout_flood", "floods_stdout", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),
        // So could "signoff dropped" in the part of standard error not kept.
        checked(message_starts_with(fails("stale_start_stderr_past_cap", "floods_after_output", c,
                                          "cannot judge standard error: the product wrote ")),
                expect_bounded),
    };
}

}  // namespace

std::vector<FaultRow> listener_rows() {
    return joined({scan_rows(), signoff_rows(), init_stale_rows(), stale_start_rows()});
}

}  // namespace fault_table
