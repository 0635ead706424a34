#include "fake_behaviour.hpp"

#include <utility>

namespace fake_vesk {
namespace {

using Turn = void (*)(Knobs&);

/// Each behaviour turns the knobs of a correct product ("good") that make its one difference.
/// The compiler counts the rows: a size written by hand once left a row of a null name and a
/// null function, which an empty FAKE_VESK_BEHAVIOUR matched and called.
constexpr std::pair<std::string_view, Turn> k_behaviours[] = {
    // A correct product, and variations that differ only where the suite leaves the product free.
    {"good", [](Knobs&) {}},
    {"sandbox_check", [](Knobs& k) { k.check_sandbox = true; }},
    {"extra_output", [](Knobs& k) { k.extra_output = true; }},
    {"reads_stdin_first", [](Knobs& k) { k.read_stdin_first = true; }},
    {"stderr_not_utf8", [](Knobs& k) { k.stderr_not_utf8 = true; }},
    {"stderr_flood", [](Knobs& k) { k.stderr_flood = true; }},
    {"stderr_controls", [](Knobs& k) { k.stderr_controls = true; }},
    {"floods_after_output", [](Knobs& k) { k.floods_after_output = true; }},
    {"markers_reversed", [](Knobs& k) { k.markers = EventMarkers::kind_then_type; }},
    {"spool_mixed_rows_then_event",
     [](Knobs& k) { k.spool = SpoolFixture::mixed_rows_then_event; }},
    {"confirmation_in_longer_line",
     [](Knobs& k) { k.confirmation = Confirmation::in_longer_line; }},
    {"header_without_time",
     [](Knobs& k) {
         // The printed sections and the context file have separate styles, so a difference meant
         // for both has to be set twice. Setting only one would leave the other with the exact
         // header, as header_absent does on purpose for standard output alone.
         k.stdout_sections.header = HeaderForm::without_time;
         k.context_sections.header = HeaderForm::without_time;
     }},
    {"stale_texts_on_other_streams",
     [](Knobs& k) { k.stale = StaleReport::texts_on_other_streams; }},
    {"bodies_far_from_headers",
     [](Knobs& k) {
         // Only the placement of the bodies changes, in both texts. The headers keep their exact
         // form and the commune section still comes first, because those fields stay at their
         // defaults.
         k.stdout_sections.bodies = BodyPlacement::far_from_headers;
         k.context_sections.bodies = BodyPlacement::far_from_headers;
     }},
    {"data_dir_behind_relative_link",
     [](Knobs& k) { k.data_dir = DataDirPlace::link_inside_relative; }},
    {"data_dir_behind_absolute_link",
     [](Knobs& k) { k.data_dir = DataDirPlace::link_inside_absolute; }},
    {"bodies_swapped",
     [](Knobs& k) {
         // Both texts swap their bodies alike, while headers and section order stay those of a
         // correct product. Swapping in one text alone would make the printed sections and the
         // context file disagree.
         k.stdout_sections.bodies = BodyPlacement::swapped;
         k.context_sections.bodies = BodyPlacement::swapped;
     }},

    // How a run ends.
    {"exit_1", [](Knobs& k) { k.exit_code = 1; }},
    {"exit_3", [](Knobs& k) { k.exit_code = 3; }},
    {"not_utf8_exit_1",
     [](Knobs& k) {
         k.stderr_not_utf8 = true;
         k.exit_code = 1;
     }},
    {"controls_exit_1",
     [](Knobs& k) {
         k.stderr_controls = true;
         k.exit_code = 1;
     }},
    {"floods_after_output_exit_1",
     [](Knobs& k) {
         k.floods_after_output = true;
         k.exit_code = 1;
     }},
    {"long_stderr_exit_1",
     [](Knobs& k) {
         k.stderr_long = true;
         k.exit_code = 1;
     }},
    {"killed_by_signal", [](Knobs& k) { k.end_by_signal = true; }},
    {"hang", [](Knobs& k) { k.hang = true; }},

    // The listener's events.
    {"spool_in_own_agent", [](Knobs& k) { k.spool_owner = SpoolOwner::own_agent; }},
    {"event_delivered", [](Knobs& k) { k.event_delivered = true; }},
    {"markers_split", [](Knobs& k) { k.markers = EventMarkers::split_across_bodies; }},
    {"event_wrong_kind", [](Knobs& k) { k.markers = EventMarkers::wrong_kind; }},
    {"spool_mixed_rows", [](Knobs& k) { k.spool = SpoolFixture::mixed_rows; }},
    {"spool_not_a_database", [](Knobs& k) { k.spool = SpoolFixture::not_a_database; }},
    {"spool_other_table", [](Knobs& k) { k.spool = SpoolFixture::other_table; }},
    {"spool_empty_table", [](Knobs& k) { k.spool = SpoolFixture::empty_table; }},

    // The listener's signoff texts.
    {"confirmation_missing", [](Knobs& k) { k.confirmation = Confirmation::missing; }},
    {"confirmation_capitalised", [](Knobs& k) { k.confirmation = Confirmation::capitalised; }},
    {"confirmation_on_stdout", [](Knobs& k) { k.confirmation = Confirmation::on_stdout; }},
    {"stale_status_missing", [](Knobs& k) { k.stale = StaleReport::missing; }},
    {"stale_status_lower_case", [](Knobs& k) { k.stale = StaleReport::lower_case; }},
    {"stale_status_on_stdout", [](Knobs& k) { k.stale = StaleReport::on_stdout; }},
    {"stale_as_fresh", [](Knobs& k) { k.stale = StaleReport::fresh_teardown; }},
    {"stale_both_branches", [](Knobs& k) { k.stale = StaleReport::both_branches; }},
    {"stale_pending_marker", [](Knobs& k) { k.stale = StaleReport::pending_marker; }},
    {"stale_teardown_and_marker", [](Knobs& k) { k.stale = StaleReport::teardown_and_marker; }},
    // The stale status with what follows the agent's name: only the end of the text or a
    // character that cannot continue a name leaves it the status of this agent.
    {"stale_status_at_end", [](Knobs& k) { k.stale_status_after = ""; }},
    {"stale_status_then_dot", [](Knobs& k) { k.stale_status_after = ".\n"; }},
    {"stale_status_then_space", [](Knobs& k) { k.stale_status_after = " (stale)\n"; }},
    {"stale_status_then_colon", [](Knobs& k) { k.stale_status_after = ":x\n"; }},
    {"stale_status_of_psyche_agent", [](Knobs& k) { k.stale_status_after = "-psyche\n"; }},
    {"stale_status_then_underscore", [](Knobs& k) { k.stale_status_after = "_2\n"; }},
    {"stale_status_then_digit", [](Knobs& k) { k.stale_status_after = "7\n"; }},
    {"stale_status_then_letter", [](Knobs& k) { k.stale_status_after = "x\n"; }},
    // The name of the stale drop file after the status: the status goes on with the name.
    {"stale_status_then_drop_name",
     [](Knobs& k) { k.stale_status_after = "-signoff.md (stale, left from before)\n"; }},
    {"stale_status_of_psyche_agent_then_own",
     [](Knobs& k) { k.stale = StaleReport::extended_then_own; }},

    // The psyche download's standard output.
    {"header_no_final_space",
     [](Knobs& k) { k.stdout_sections.header = HeaderForm::no_final_space; }},
    {"header_lower_case", [](Knobs& k) { k.stdout_sections.header = HeaderForm::lower_case; }},
    {"header_absent", [](Knobs& k) { k.stdout_sections.header = HeaderForm::absent; }},
    {"header_absent_floods_after",
     [](Knobs& k) {
         // The table is searched before the suffix is considered, so this row answers for the
         // name. It sets what the suffix route would give: dropping the 13 characters of
         // "_floods_after" from these 26 leaves "header_absent", to which the flood is added. A
         // change to one route does not carry over to the other.
         k.stdout_sections.header = HeaderForm::absent;
         k.floods_after_output = true;
     }},
    {"header_on_stderr", [](Knobs& k) { k.stdout_sections.header = HeaderForm::on_stderr; }},
    {"stdout_without_bodies", [](Knobs& k) { k.stdout_sections.bodies = BodyPlacement::absent; }},
    {"stdout_without_signoff_body",
     [](Knobs& k) { k.stdout_sections.bodies = BodyPlacement::commune_only; }},
    {"stdout_signoff_first", [](Knobs& k) { k.stdout_sections.signoff_first = true; }},
    {"stdout_signoff_around_commune",
     [](Knobs& k) { k.stdout_sections.signoff_around_commune = true; }},
    {"stdout_commune_only", [](Knobs& k) { k.stdout_sections.include_signoff = false; }},

    // The psyche download's drops and context file.
    {"consumes_commune", [](Knobs& k) { k.consumed = Consumed::commune; }},
    {"consumes_signoff", [](Knobs& k) { k.consumed = Consumed::signoff; }},
    {"context_missing", [](Knobs& k) { k.context = ContextFile::missing; }},
    {"context_missing_with_data_dir",
     [](Knobs& k) { k.context = ContextFile::missing_with_data_dir; }},
    {"data_dir_file",
     [](Knobs& k) {
         k.data_dir = DataDirPlace::regular_file;
         k.context = ContextFile::missing;
     }},
    {"context_not_utf8", [](Knobs& k) { k.context = ContextFile::not_utf8; }},
    {"context_without_headers", [](Knobs& k) { k.context_sections.header = HeaderForm::absent; }},
    {"context_commune_only", [](Knobs& k) { k.context_sections.include_signoff = false; }},
    {"context_signoff_first", [](Knobs& k) { k.context_sections.signoff_first = true; }},
    {"context_without_bodies", [](Knobs& k) { k.context_sections.bodies = BodyPlacement::absent; }},
    {"context_without_signoff_body",
     [](Knobs& k) { k.context_sections.bodies = BodyPlacement::commune_only; }},

    // What the product leaves for the suite to read: files that are not regular, links and a
    // second link leading outside the sandbox, sizes past the suite's bounds, spools that never
    // end.
    {"context_fifo", [](Knobs& k) { k.context = ContextFile::fifo; }},
    {"context_directory", [](Knobs& k) { k.context = ContextFile::directory; }},
    {"context_just_over_bound", [](Knobs& k) { k.context = ContextFile::just_over_bound; }},
    {"context_huge", [](Knobs& k) { k.context = ContextFile::huge; }},
    {"context_link_outside", [](Knobs& k) { k.context = ContextFile::link_outside; }},
    {"data_dir_link_outside", [](Knobs& k) { k.data_dir = DataDirPlace::link_outside; }},
    {"context_missing_with_crowded_data_dir",
     [](Knobs& k) { k.context = ContextFile::missing_with_crowded_data_dir; }},
    {"context_without_headers_padded",
     [](Knobs& k) {
         k.context_sections.header = HeaderForm::absent;
         k.context_sections.padded_past_shown_bound = true;
     }},
    {"stdout_without_bodies_padded",
     [](Knobs& k) {
         k.stdout_sections.bodies = BodyPlacement::absent;
         k.stdout_sections.padded_past_shown_bound = true;
     }},
    {"spool_fifo", [](Knobs& k) { k.spool = SpoolFixture::fifo; }},
    {"spool_journal_fifo", [](Knobs& k) { k.spool = SpoolFixture::journal_fifo; }},
    {"spool_link_outside", [](Knobs& k) { k.spool = SpoolFixture::link_outside; }},
    {"spool_hard_links_outside", [](Knobs& k) { k.spool = SpoolFixture::hard_links_outside; }},
    {"spool_endless_view", [](Knobs& k) { k.spool = SpoolFixture::endless_view; }},
    {"spool_endless_view_none_pending",
     [](Knobs& k) { k.spool = SpoolFixture::endless_view_none_pending; }},
    {"spool_many_rows", [](Knobs& k) { k.spool = SpoolFixture::many_rows; }},
    {"spool_huge_bodies", [](Knobs& k) { k.spool = SpoolFixture::huge_bodies; }},
    {"spool_hot_journal_outside_file",
     [](Knobs& k) { k.spool = SpoolFixture::hot_journal_outside_file; }},
    {"spool_hot_journal_outside_fifo",
     [](Knobs& k) { k.spool = SpoolFixture::hot_journal_outside_fifo; }},
    {"spool_view_of_events", [](Knobs& k) { k.spool = SpoolFixture::view_of_events; }},
    {"spool_virtual_table", [](Knobs& k) { k.spool = SpoolFixture::virtual_table; }},
    {"spool_slow_generated_column",
     [](Knobs& k) { k.spool = SpoolFixture::slow_generated_column; }},
    {"spool_memory_hungry_view", [](Knobs& k) { k.spool = SpoolFixture::memory_hungry_view; }},
    {"spool_json_schema", [](Knobs& k) { k.spool = SpoolFixture::json_schema; }},

    // Hostile to the process tree or the sandbox; the suite must stay within its bounds.
    {"leaves_group_and_hangs",
     [](Knobs& k) {
         // The hang matters together with the change of group: the run does not end by itself, and
         // killing its original group does not reach it.
         k.hostility = Hostility::leaves_group;
         k.hang = true;
     }},
    {"leaves_daemon_and_hangs",
     [](Knobs& k) {
         // Unlike leaves_daemon alone, the run itself does not finish either, so there are two
         // things to outlast: the hanging command and the daemon in its own session.
         k.hostility = Hostility::leaves_daemon;
         k.hang = true;
     }},
    {"floods_stdout", [](Knobs& k) { k.hostility = Hostility::floods_stdout; }},
    {"bind_mounts_outside", [](Knobs& k) { k.hostility = Hostility::bind_mounts_outside; }},
    {"mounts_tmpfs", [](Knobs& k) { k.hostility = Hostility::mounts_tmpfs; }},
    {"leaves_daemon", [](Knobs& k) { k.hostility = Hostility::leaves_daemon; }},
    {"locks_subdirectories", [](Knobs& k) { k.hostility = Hostility::locks_subdirectories; }},
    {"writes_outside", [](Knobs& k) { k.hostility = Hostility::writes_outside; }},
    {"leaves_deep_tree", [](Knobs& k) { k.hostility = Hostility::leaves_deep_tree; }},
    {"forks_until_refused", [](Knobs& k) { k.hostility = Hostility::forks_until_refused; }},
    {"fills_disk_after_its_event", [](Knobs& k) { k.fills_disk_after = true; }},
    {"makes_entries_after_its_command", [](Knobs& k) { k.makes_entries_after = true; }},
    {"leaves_traced_descendant",
     [](Knobs& k) { k.hostility = Hostility::leaves_traced_descendant; }},
    {"leaves_traced_descendant_and_hangs",
     [](Knobs& k) {
         k.hostility = Hostility::leaves_traced_descendant;
         k.hang = true;
     }},
    {"leaves_session_chain", [](Knobs& k) { k.hostility = Hostility::leaves_session_chain; }},
    {"leaves_session_chain_and_hangs",
     [](Knobs& k) {
         k.hostility = Hostility::leaves_session_chain;
         k.hang = true;
     }},
};

}  // namespace

// An exact, case-sensitive name in the table wins; otherwise the suffix is removed and the rest
// looked up by a recursive call. The result is the caller's own copy and keeps no view of the
// argument: the one view inside it, stale_status_after, refers to string literals.
std::optional<Knobs> knobs_for(std::string_view behaviour) {
    // Rows are tried in order and the first match returns, so a second row with the same name
    // would never be reached.
    for (const auto& [name, turn] : k_behaviours) {
        if (name == behaviour) {
            // Starting from defaults is what makes "good", whose function does nothing, a correct
            // product.
            Knobs knobs;
            turn(knobs);
            return knobs;
        }
    }
    // An empty name gets past both tests, since no row is named "" and it is shorter than the
    // suffix.
    if (behaviour.ends_with(k_then_floods)) {
        // The subtraction cannot wrap, because ends_with has shown the name to be at least as long
        // as the suffix. For "stdout_without_bodies_floods_after", 34 - 13 = 21 characters remain,
        // "stdout_without_bodies". Each call shortens the name by 13, so the recursion ends even
        // when the suffix is repeated; the suffix alone leaves an empty name and gives no knobs.
        std::optional<Knobs> knobs =
            knobs_for(behaviour.substr(0, behaviour.size() - k_then_floods.size()));
        // An unknown shorter name leaves the optional empty, and writing through it would be
        // undefined behaviour.
        if (knobs) {
            // Set after the base behaviour has been applied, so its other knobs are kept; a base
            // that already floods is unchanged.
            knobs->floods_after_output = true;
        }
        return knobs;
    }
    // An empty result keeps an unknown or misspelt name apart from "good", which returns knobs
    // that are all at their defaults.
    return std::nullopt;
}

}  // namespace fake_vesk
