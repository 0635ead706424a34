/*
 * Reads message bodies from a copy of an SQLite spool and turns the outcome into notes for a
 * report. The spool is copied out of the sandbox first, and only the copy is queried. One way to
 * query it runs a program as a child in reader mode: the child writes frames to its standard
 * output, and the parent decodes them into a SpoolRead. Refusals, bounds reached and errors travel
 * as fields of that SpoolRead, which the note functions then put into words.
 */
#include "spool_reader.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "binary_stdout.hpp"
#include "command.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"
#include "spool_copy.hpp"
#include "spool_frames.hpp"
#include "path_text.hpp"
#include "program_arguments.hpp"
#include "spool_reader_mode.hpp"
#include "text.hpp"

namespace suite {

namespace fs = std::filesystem;

using namespace spool_frames;

// Gives -1 when the arguments do not have the shape of reader mode, 2 when the two views of the
// command line differ, 1 when the last flush fails, else 0. A query that SQLite fails also gives
// 0, since that failure travels as a frame.
int run_spool_reader_mode(int argc, char** argv) {
    // The count is tested first, so argv[1] is looked at only when it exists.
    if (argc != 4 || argv[1] != k_spool_reader_mode_argument) {
        return -1;
    }
    // Frames are bytes: a text mode's newline translation would corrupt them.
    support::make_stdout_binary();
    // A short count from fwrite reads as failure, after which the FrameWriter drops everything
    // later.
    FrameWriter out([](std::string_view bytes) {
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    });
    // As UTF-8: on Windows main's own arguments are in the ANSI code page, which cannot carry
    // every name a temporary directory may hold.
    const std::vector<std::string> arguments = support::program_arguments(argc, argv);
    if (arguments.size() != 4) {
        return 2;  // the command line and main disagree: nothing sound to read
    }
    run_reader(out, support::path_of_text(arguments[2]), arguments[3]);
    // Two buffers are emptied in order: the writer's into stdio, then stdio's into the pipe.
    // FrameWriter does not flush when destroyed, so without this call the last frames, the closing
    // one included, would be lost.
    out.flush();
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The child's whole output is collected before a frame is decoded, so the FrameReader never waits
// and never reports `late`. Running out of time has to be learned from the outcome instead.
SpoolRead read_spool_copy_through(const fs::path& program, const fs::path& database,
                                  std::string_view query) {
    SpoolRead read;
    try {
        support::RunOutcome outcome = support::Command(program)
                                          .args({std::string(k_spool_reader_mode_argument),
                                                 database.string(), std::string(query)})
                                          .confine_writes({database.parent_path()})
                                          .timeout(k_spool_query_budget)
                                          .capture_cap(k_reader_output_cap)
                                          .run_and_capture();
        FrameReader in(std::move(outcome.stdout_bytes));
        const Ending ending = FrameTaker(in, read).take_all();
        // A child killed in mid-frame, say with 200 of 500 payload bytes written, decodes as
        // `broken`; the time limit explains it better than an exit status. If the closing frame
        // did arrive, the read stands as finished even when the limit was hit.
        if (ending == Ending::broken && outcome.hit_time_limit) {
            read.cut = past_time_budget();
        } else if (ending == Ending::broken) {
            read.notes.push_back(
                fmt::format("the spool's reader ended before its last row, with {}",
                            how_it_ended(outcome.exit_code, outcome.term_signal)));
        }
    } catch (const std::system_error& error) {
        read.notes.push_back(fmt::format("the suite could not read the spool: {}", error.what()));
    }
    return read;
}

SpoolRead pending_spool_bodies(const fs::path& home, std::string_view agent) {
    const fs::path spool = home / ".zor" / "veskery" / std::string(agent) / "spool.db";
    SpoolCopy copy = copy_spool(home, spool);
    SpoolRead read;
    // With neither a refusal nor a directory nothing was copied: `copied` stays false and
    // `refusal` empty, which spool_check_notes words as a spool that does not exist.
    if (copy.refusal.empty() && copy.dir) {
        read = read_spool_copy(copy.database);
        // Set after the assignment above, which replaces the whole SpoolRead.
        read.copied = true;
    } else {
        // This text quotes the refusal, so it must be built before the refusal is moved away
        // below.
        if (copy.file_system_full) {
            read.cannot_judge = fmt::format(
                "cannot judge the spool {}: the suite could not copy it out of the sandbox "
                "because the file system is full ({}); the product may have filled it",
                support::terminal_safe(spool.string()), support::terminal_safe(copy.refusal));
        }
        read.refusal = std::move(copy.refusal);
    }
    read.notes.insert(read.notes.begin(), copy.notes.begin(), copy.notes.end());
    return read;
}

std::string shown_bodies(const SpoolRead& read) {
    return shown_list(read.bodies);
}

// A cut does not empty `bodies`: those taken before the bound stay in the read. `cannot_judge` is
// not among these notes.
std::vector<std::string> spool_read_notes(const SpoolRead& read) {
    std::vector<std::string> notes;
    if (!read.refusal.empty()) {
        notes.push_back(fmt::format("the suite did not read the spool: {}", read.refusal));
    }
    if (!read.cut.empty()) {
        notes.push_back(fmt::format("the suite stopped reading the spool: {}", read.cut));
    }
    notes.insert(notes.end(), read.notes.begin(), read.notes.end());
    return notes;
}

namespace {

/// The start of a body as a note quotes it: its first characters, quoted and escaped.
std::string shown_quoted_start(std::string_view body) {
    const std::size_t cut = cut_at_character(body, k_described_body_start);
    return quote_escaped(body.substr(0, cut)) + (cut < body.size() ? "\u2026" : "");
}

}  // namespace

std::vector<std::string> spool_check_notes(const fs::path& home, std::string_view agent,
                                           const SpoolRead& read, std::string_view type_marker,
                                           std::string_view kind_marker) {
    std::vector<std::string> notes = spool_read_notes(read);
    const fs::path spool_dir = home / ".zor" / "veskery";
    const fs::path spool = spool_dir / std::string(agent) / "spool.db";
    // What is at the spool's path the read found already: copied, refused (its note says why),
    // or nothing.
    const std::string_view what = read.copied             ? "exists"
                                  : !read.refusal.empty() ? "was not read"
                                                          : "does not exist";
    notes.push_back(fmt::format(
        "the spool {} {}; the spools under {}: {}", support::terminal_safe(spool.string()), what,
        support::terminal_safe(spool_dir.string()), noted_listing(list_dir(home, spool_dir))));
    // The count is missing when the read was refused, failed or cut before the reader described
    // the table, so there are no rows to explain.
    if (!read.row_count) {
        return notes;
    }
    std::string rows = fmt::format("the spool's `messages` holds {} rows", *read.row_count);
    std::vector<std::string> left_out;
    // The first reason that fits a row wins. A body's index is its place in `bodies`, not among
    // the rows: for pending rows holding text, a blob and text, the third has index 1, because the
    // blob added no body.
    for (const SpoolRow& row : read.rows) {
        std::string why;
        if (row.delivery != "pending") {
            why = row.delivery == "null" ? "not pending: its `delivered` is NULL" : "delivered";
        } else if (row.type != "text") {
            why = fmt::format("its body is not text but {}", row.type);
        } else if (row.body.not_utf8) {
            why = "its body is not valid UTF-8";
        } else if (!row.body.index) {
            continue;  // not read: the list of bodies says where the read stopped
        } else if (const std::string& body = read.bodies[*row.body.index];
                   !contains(body, type_marker) || !contains(body, kind_marker)) {
            why = fmt::format("another event: {}", shown_quoted_start(body));
        } else {
            continue;  // the row counts (its body may still fail other checks)
        }
        left_out.push_back(fmt::format("id {} ({})", support::terminal_safe(row.id), why));
    }
    if (!left_out.empty()) {
        rows += "; not counted: ";
        for (std::size_t i = 0; i < left_out.size(); ++i) {
            rows += (i == 0 ? "" : ", ") + left_out[i];
        }
    }
    // The reader asks for one row beyond k_rows_described, so 21 rows here mean the table goes on,
    // while exactly 20 add nothing.
    if (read.rows.size() > static_cast<std::size_t>(k_rows_described)) {
        rows += fmt::format("; rows after the first {} not described", k_rows_described);
    }
    notes.push_back(std::move(rows));
    return notes;
}

// Both markers must occur in the same body; two bodies with one marker each do not count, and an
// empty list gives false.
bool has_event(const std::vector<std::string>& bodies, std::string_view type_marker,
               std::string_view kind_marker) {
    for (const auto& body : bodies) {
        if (contains(body, type_marker) && contains(body, kind_marker)) {
            return true;
        }
    }
    return false;
}

}  // namespace suite
