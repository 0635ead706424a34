#pragma once

// Reading the pending messages of an agent's spool, the product's SQLite database, after a run.
// The spool is copied out of the sandbox first (spool_copy.hpp), and only the copy is read, by a
// reader process of its own that no SQL can keep past the read's bounds of time and memory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"

namespace suite {

/// The most rows the suite reads from a spool. A case looks for one event among a handful.
inline constexpr std::size_t k_spool_row_limit = 100'000;
/// The most bytes of bodies the suite keeps from a spool, and so the longest single value SQLite
/// hands it (SQLITE_LIMIT_LENGTH): the product refuses drops over 1 MiB, so no event is close.
inline constexpr std::size_t k_spool_body_bytes_limit = std::size_t{64} << 20;
/// How long the read of a spool may take, from the start of its reader to its last row. A real
/// spool of one case holds a handful of rows and is read in a few milliseconds; 2 s is a
/// hundred times that on a loaded machine.
inline constexpr std::chrono::seconds k_spool_query_budget{2};
/// The most memory SQLite may take in the reader (its hard heap limit): room for one value at
/// the length limit above and as much again for the page cache and the sorter.
inline constexpr std::int64_t k_spool_heap_budget = std::int64_t{128} << 20;

/// What the cases ask of a spool: the bodies of its undelivered messages, in ascending id order.
inline constexpr std::string_view k_pending_bodies_query =
    "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC";

/// The pending bodies of a spool, what cut their read short, and why the suite did not read the
/// spool at all, when it did not.
/// One row of a spool's `messages` as the notes describe it, from what the reader sent.
struct SpoolRow {
    std::string id;
    /// "pending", "delivered", or "null" (a NULL `delivered`, which is not pending either).
    std::string delivery;
    /// The body's storage class: "text", "integer", "real", "blob", "null".
    std::string type;
    /// What became of a pending row's body in the read.
    struct Body {
        /// Its place in SpoolRead::bodies, for a body that was kept.
        std::optional<std::size_t> index;
        /// Set for a text body that is not valid UTF-8, which is left out.
        bool not_utf8 = false;
    };
    Body body;
};

struct SpoolRead {
    std::vector<std::string> bodies;
    /// Whether there was a spool and the suite copied it to read it.
    bool copied = false;
    /// How many rows `messages` holds, when the reader could tell.
    std::optional<std::uint64_t> row_count;
    /// Its first rows in ascending id order, for the notes.
    std::vector<SpoolRow> rows;
    /// Which bound cut the read; empty when none did.
    std::string cut;
    /// Why the suite did not read the spool (it is a FIFO, it leads out of the sandbox, its
    /// messages are a view, ...); empty when it read it, and when there is no spool.
    std::string refusal;
    /// Set when nobody can tell what the spool holds, because the suite could not copy it for
    /// want of space: the case's failure ("cannot judge the spool ..."), which
    /// CHECK_SPOOL_JUDGED reports.
    std::string cannot_judge;
    /// What else a failure should say about the read, each a whole sentence: a journal left
    /// beside the spool, an error of SQLite's, a reader that ended before its last row.
    std::vector<std::string> notes;
};

/// The bodies of <home>/.zor/veskery/<agent>/spool.db's undelivered messages in ascending id
/// order. Never fails: a spool that is missing or unreadable reads as empty, so that the case's
/// own check reports the absent event together with what it saw, and spool_read_notes() says
/// why; one that could not be copied for want of space also says so in `cannot_judge`. The spool is
/// copied out of the sandbox as copy_spool() does (a spool it refuses is not read), then its copy
/// is read in a reader process as read_spool_copy() does.
SpoolRead pending_spool_bodies(const std::filesystem::path& home, std::string_view agent);

/// Reads the copy of a spool at `database` (a private file of the suite's, outside any sandbox) in
/// a reader process of its own, forked for it, that sees nothing else: confined to writing beneath
/// the copy's directory where the kernel offers that, with SQLite's hard heap limit at
/// k_spool_heap_budget, and killed at k_spool_query_budget. Its `messages` must be an ordinary
/// table with stored columns: a view, a virtual table and a table with a VIRTUAL generated column
/// are refused by name before any row is read, as what a read of them would run is the spool's own
/// SQL. The rest of a schema is taken as it is, as a read runs none of it: functions (JSON ones
/// too) in checks, defaults, indexes and STORED columns, triggers, other tables and views. `query`
/// is what the reader runs once that holds (k_pending_bodies_query for the cases; a test passes its
/// own to reach the bounds); its first column of each row is taken as a body when it is valid UTF-8
/// text. The read stops at k_spool_row_limit rows, at k_spool_body_bytes_limit bytes of bodies, at
/// a single value longer than that, at the memory and at the time budget, keeping the rows read so
/// far, and says which bound cut it.
SpoolRead read_spool_copy(const std::filesystem::path& database,
                          std::string_view query = k_pending_bodies_query);

/// Ends the case with `read`'s cannot_judge when the suite could not tell what the spool holds: a
/// spool it could not copy for want of space must not read as one without the event. Comes just
/// before the checks of the spool's bodies.
#define CHECK_SPOOL_JUDGED(read) \
    CHECK_OR_FAIL((read).cannot_judge.empty(), "{}", (read).cannot_judge)

/// The bodies of a spool as a failure message lists them: shown as shown_list() does. Which
/// bound cut the read is for spool_read_notes() to say after the message.
std::string shown_bodies(const SpoolRead& read);

/// The notes a failure shows after its message about a spool, one line each: why the suite did
/// not read it ("the suite did not read the spool: <why>"), which bound cut its read ("the suite
/// stopped reading the spool: <why>"), then each of its other notes. None for a spool that was
/// read whole without a remark, or that is not there.
std::vector<std::string> spool_read_notes(const SpoolRead& read);

/// What a failed spool check says of the spool beside its message: spool_read_notes() first,
/// then where the spool is and whether it is there, which spools lie beside it under veskery/, how
/// many rows it holds, and why each of its first rows did not count as the event (delivered, not
/// text, another event).
std::vector<std::string> spool_check_notes(const std::filesystem::path& home,
                                           std::string_view agent, const SpoolRead& read,
                                           std::string_view type_marker,
                                           std::string_view kind_marker);

/// Whether one body carries both markers.
bool has_event(const std::vector<std::string>& bodies, std::string_view type_marker,
               std::string_view kind_marker);

}  // namespace suite
