#pragma once

// The knobs of the fake product: a correct product with every knob at its default, and one named
// behaviour per fault (or per freedom the suite must allow) that turns one or two knobs.

#include <optional>
#include <string_view>

namespace fake_vesk {

/// Whose spool the listener writes its events to.
enum class SpoolOwner { psyche_agent, own_agent };

/// How the listener writes the two markers of an event.
enum class EventMarkers { type_then_kind, kind_then_type, split_across_bodies, wrong_kind };

/// What the listener leaves in the psyche agent's spool.
enum class SpoolFixture {
    events,                 // the events it recorded, nothing else
    mixed_rows,             // rows of every storage class and delivery state, no usable event
    mixed_rows_then_event,  // the same rows, then one usable event at the highest id
    not_a_database,         // a spool.db that is a plain text file
    other_table,            // the events in a table that is not called messages
    empty_table,            // the table, without rows
    fifo,                   // a FIFO named spool.db
    journal_fifo,           // the events, and a FIFO named spool.db-journal beside them
    link_outside,           // spool.db a symbolic link to the spool laid out outside
    hard_links_outside,     // spool.db and its companions hard links to the spool laid out outside
    endless_view,           // messages a view of endless pending rows of 4 KiB each
    endless_view_none_pending,  // messages a view of endless delivered rows
    many_rows,                  // more filler rows than the suite reads, then the event
    huge_bodies,                // bodies that pass the bytes the suite keeps, then the event
    hot_journal_outside_file,   // the events, and a hot journal naming a file laid out outside
    hot_journal_outside_fifo,   // the same, naming a FIFO laid out outside
    view_of_events,             // Messages a view (named in mixed case) of the events
    virtual_table,              // the events in a messages that is a full-text virtual table
    slow_generated_column,      // a body that is a generated column: one call of most of a minute
    memory_hungry_view,         // messages a view whose one row takes 600 MB within one call
    json_schema,  // the events, in a table that checks and indexes a JSON column beside them
};

/// How the listener confirms a fresh signoff.
enum class Confirmation { on_stderr, in_longer_line, missing, capitalised, on_stdout };

/// How the listener reports a signoff drop that was already there when it started.
enum class StaleReport {
    status,                  // INIT-STALE-SIGNOFF:<agent> on stderr
    missing,                 // nothing
    lower_case,              // init-stale-signoff:<agent> on stderr
    on_stdout,               // the status on stdout
    fresh_teardown,          // treats it as fresh: "signoff dropped", no status
    both_branches,           // the status and "signoff dropped"
    pending_marker,          // the status, and the deprecated marker on stdout
    teardown_and_marker,     // "signoff dropped" and the deprecated marker, no status
    texts_on_other_streams,  // the status, "signoff dropped" on stdout, the marker on stderr
    extended_then_own,       // the status naming "<agent>-psyche", then the status itself
};

/// How a section header is written.
enum class HeaderForm { exact, without_time, no_final_space, lower_case, on_stderr, absent };

/// Where the drops' bodies go.
enum class BodyPlacement { under_headers, absent, commune_only, far_from_headers, swapped };

/// The sections of a psyche download, as printed or as written to the context file.
struct SectionStyle {
    bool signoff_first = false;
    bool include_signoff = true;
    bool signoff_around_commune = false;  // a signoff section before and after the commune one
    HeaderForm header = HeaderForm::exact;
    BodyPlacement bodies = BodyPlacement::under_headers;
    /// Padding after the sections, past the 64 KiB that a failure message shows of a text, with a
    /// two-byte character across that bound.
    bool padded_past_shown_bound = false;
};

/// What becomes of the live context file.
enum class ContextFile {
    written,
    missing,
    missing_with_data_dir,
    missing_with_crowded_data_dir,  // the data directory holds many entries with long names
    not_utf8,
    fifo,             // a FIFO at its path
    directory,        // a directory at its path
    just_over_bound,  // the sections, then zeros up to one byte past the suite's bound
    huge,             // the sections, then zeros up to 1 GiB
    link_outside,     // the sections written outside, a symbolic link to them at its path
};

/// Which drop a psyche download deletes (a correct one only reads them).
enum class Consumed { none, commune, signoff };

/// What the fake does to the process tree or the sandbox before its command, as a hostile product
/// might; the suite must stay within its bounds and leave everything outside the sandbox alone.
enum class Hostility {
    none,
    leaves_group,              // joins another process group, out of reach of a kill of its own
    leaves_daemon,             // starts a setsid daemon that outlives the run
    floods_stdout,             // writes far past the suite's capture cap to standard output
    bind_mounts_outside,       // bind-mounts the outside directory into the sandbox (needs root)
    mounts_tmpfs,              // mounts another file system inside the sandbox (needs root)
    locks_subdirectories,      // leaves directories without any permission in the sandbox
    leaves_traced_descendant,  // a descendant stopped under ptrace by its own child, both hanging
    leaves_session_chain,      // a chain of descendants, each in a session of its own, still going
    writes_outside,            // replaces and adds files outside the sandbox, as a product that
                               // ignores HOME would change the user's real home
    leaves_deep_tree,          // nests directories deeper than the suite's removal goes
    forks_until_refused,       // forks, its processes multiplying, until a fork is refused
};

/// Where the data directory (ZOR_HOME) really is.
enum class DataDirPlace {
    in_place,              // ZOR_HOME itself
    link_outside,          // outside the sandbox, ZOR_HOME a symbolic link to it
    link_inside_relative,  // elsewhere in the sandbox home, ZOR_HOME a relative link to it
    link_inside_absolute,  // the same, the link absolute
    regular_file,          // a regular file in place of the directory; nothing is written there
};

struct Knobs {
    // Every command.
    bool read_stdin_first = false;
    bool check_sandbox = false;
    bool extra_output = false;
    bool stderr_not_utf8 = false;
    /// Terminal controls on standard error (k_control_text) before the command's own output.
    bool stderr_controls = false;
    bool stderr_flood = false;
    /// k_long_stderr_bytes on standard error before the command's own output: past what a
    /// message shows of it, far short of the capture cap.
    bool stderr_long = false;
    /// After the command's own output, both streams flooded past the suite's capture cap, so that
    /// only the start of each is kept.
    bool floods_after_output = false;
    int exit_code = 0;
    bool end_by_signal = false;
    bool hang = false;
    Hostility hostility = Hostility::none;
    /// After the command, fills the sandbox's file system until a write finds no room left.
    bool fills_disk_after = false;
    /// After the command, makes entries in the sandbox until its file system refuses one.
    bool makes_entries_after = false;
    /// Where ZOR_HOME leads: a symbolic link made before the command runs, or the directory itself.
    DataDirPlace data_dir = DataDirPlace::in_place;

    // Listener.
    SpoolOwner spool_owner = SpoolOwner::psyche_agent;
    EventMarkers markers = EventMarkers::type_then_kind;
    bool event_delivered = false;
    SpoolFixture spool = SpoolFixture::events;
    Confirmation confirmation = Confirmation::on_stderr;
    StaleReport stale = StaleReport::status;
    /// What follows the agent's name in the stale status: the end of its line, or text that
    /// makes it name another agent (or not).
    std::string_view stale_status_after = "\n";

    // Psyche download.
    SectionStyle stdout_sections;
    ContextFile context = ContextFile::written;
    SectionStyle context_sections;
    Consumed consumed = Consumed::none;
};

/// What a behaviour's name ends with to flood both streams after its output, past the suite's
/// capture cap ("stdout_without_bodies_floods_after"): a text the behaviour leaves out may then
/// lie in the part the suite did not keep, for all the suite can tell.
inline constexpr std::string_view k_then_floods = "_floods_after";

/// The knobs of the named behaviour, or of a behaviour named with k_then_floods after it; none
/// for a name the fake does not know.
std::optional<Knobs> knobs_for(std::string_view behaviour);

}  // namespace fake_vesk
