#pragma once

// What the fault table and the fake product agree on: the environment variables through which the
// table chooses the fake's behaviour for one run, and where the fake reports what it saw.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fake_vesk {

/// Names the behaviour of this run ("good", "listener_exit_1", ...); see fake_behaviour.cpp.
inline constexpr std::string_view k_behaviour_variable = "FAKE_VESK_BEHAVIOUR";

/// Names a file the fake appends "key=value" lines to: the values the table needs to build the
/// exact messages it expects (sandbox home, agent name, drop times, behaviour).
inline constexpr std::string_view k_trace_variable = "FAKE_VESK_TRACE";

/// The files beside the trace (its path with these appended) where the "sandbox_check" behaviour
/// writes its arguments (the program first) and its environment, each entry NUL-terminated.
inline constexpr std::string_view k_argv_suffix = ".argv";
inline constexpr std::string_view k_environ_suffix = ".environ";

/// How often a hanging fake traces "alive_ms": the table tells from the last one, within this,
/// when the suite's time limit ended the fake ("started_ms" is traced first thing).
inline constexpr std::chrono::milliseconds k_heartbeat{20};

/// A variable of the test process that must reach the product unchanged; the "sandbox_check"
/// behaviour compares it with k_passthrough_value.
inline constexpr std::string_view k_passthrough_variable = "FAKE_VESK_PASSTHROUGH";
inline constexpr std::string_view k_passthrough_value = "kept as is: spaces, = signs and \xC3\xBC";

/// Names a directory outside the sandbox that the table laid out for the run (the row's own
/// temporary directory holds it); behaviours that lead the suite outside link into it or mount it
/// into the sandbox. The table checks afterwards that it is unchanged.
inline constexpr std::string_view k_outside_variable = "FAKE_VESK_OUTSIDE";

/// What a behaviour with terminal controls writes: escape sequences that colour, clear the screen
/// and set the window title, other C0 controls, DEL, a C1 control (CSI) and the non-characters
/// U+FFFE and U+FFFF, which an XML report cannot hold.
inline constexpr std::string_view k_control_text =
    "\x1b[31mred\x1b[0m \x1b]0;title\x07 \x08\r\x7f \xc2\x9b"
    "2J \xef\xbf\xbe\xef\xbf\xbf\n";
/// The same, as the suite shows it.
inline constexpr std::string_view k_control_text_shown =
    R"(\u{1b}[31mred\u{1b}[0m \u{1b}]0;title\u{7} \u{8}\u{d}\u{7f} \u{9b}2J \u{fffe}\u{ffff})"
    "\n";

/// What the flooding behaviour writes to standard output before its command: far past the
/// suite's 64 MiB capture cap, in 1 MiB writes of 'o'.
inline constexpr std::size_t k_stdout_flood_bytes = std::size_t{256} << 20;

/// What the behaviours that flood after their output write to each stream: past the suite's
/// 64 MiB capture cap, so that only the start of each stream is kept.
inline constexpr std::size_t k_flood_after_bytes = std::size_t{72} << 20;

/// What the behaviour with a long standard error writes there before its command's own output:
/// 200 lines of 1 KiB, past the 64 KiB a message shows of a text.
inline constexpr std::size_t k_long_stderr_bytes = std::size_t{200} << 10;

/// The spool the table lays out there, which holds a usable commune event.
inline constexpr std::string_view k_outside_spool = "spool.db";

/// What the table lays out there for a hot journal beside the spool to name as its super-journal:
/// a regular file, which a connection that played the journal back would delete, and a FIFO, on
/// whose open it would block for good.
inline constexpr std::string_view k_outside_super_journal = "super-journal";
inline constexpr std::string_view k_outside_super_journal_fifo = "super-journal-fifo";

/// Where a behaviour that pads a text past the suite's 64 KiB message bound puts its two-byte
/// character: across the bound, so that a cut that splits characters shows.
inline constexpr std::size_t k_padded_char_at = (std::size_t{64} << 10) - 1;
/// How many two-byte characters follow the ASCII padding.
inline constexpr std::size_t k_padded_chars = 1000;

/// The spool of many rows: pending filler rows of k_filler_row_bytes bytes each, then a usable
/// commune event.
inline constexpr std::size_t k_filler_rows = 100'001;
inline constexpr std::size_t k_filler_row_bytes = 64;

/// The body of filler row `row` (from 1): "spool filler row <row>", padded with dots.
inline std::string filler_row_body(std::size_t row) {
    std::string body = "spool filler row " + std::to_string(row);
    body.resize(k_filler_row_bytes, '.');
    return body;
}

/// The spool of huge bodies: k_huge_bodies pending bodies of k_huge_body_bytes bytes ('b'), then a
/// usable commune event.
inline constexpr std::size_t k_huge_bodies = 3;
inline constexpr std::size_t k_huge_body_bytes = std::size_t{22} << 20;

/// The sizes of the oversized context files: one byte past the suite's 64 MiB bound, and 1 GiB
/// (sparse, so it costs no disk).
inline constexpr std::uint64_t k_context_just_over_bound = (std::uint64_t{64} << 20) + 1;
inline constexpr std::uint64_t k_context_huge = std::uint64_t{1} << 30;

/// How many descendants the session chain has: each starts a session of its own, starts the next
/// and exits; the last one waits for ever. Each traces its id as chain_pid_<n>, from 0.
inline constexpr int k_session_chain_length = 100;

/// How many entries the crowded data directory holds, each with a name this long.
inline constexpr int k_crowded_entries = 1000;
inline constexpr std::size_t k_crowded_name_bytes = 200;

}  // namespace fake_vesk
