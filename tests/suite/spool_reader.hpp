#pragma once

// Reading the pending messages of an agent's spool, the product's SQLite database, after a run.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

/// The most rows the suite reads from a spool. A case looks for one event among a handful.
inline constexpr std::size_t k_spool_row_limit = 100'000;
/// The most bytes of bodies the suite keeps from a spool, and so the longest single value SQLite
/// hands it (SQLITE_LIMIT_LENGTH): the product refuses drops over 1 MiB, so no event is close.
inline constexpr std::size_t k_spool_body_bytes_limit = std::size_t{64} << 20;

/// The pending bodies of a spool, and why the read was cut short by one of its bounds.
struct SpoolRead {
    std::vector<std::string> bodies;
    /// Which bound cut the read; empty when none did.
    std::string cut;
};

/// The bodies of <home>/.zor/veskery/<agent>/spool.db's undelivered messages in ascending id
/// order. Never fails: a spool that is missing or unreadable reads as empty, so that the case's
/// own check reports the absent event together with what it saw. Unreadable too: a spool reached
/// through a symbolic link or across a mount, one that is not a regular file or has a second
/// link, and one with such a companion file. The read stops at its bounds, keeping the rows
/// read so far, and says which bound cut it.
SpoolRead pending_spool_bodies(const std::filesystem::path& home, std::string_view agent);

/// The bodies of a spool as a failure message lists them: shown as shown_list() does, and, when
/// a bound cut the read, a note that says so after the list.
std::string shown_bodies(const SpoolRead& read);

/// Whether one body carries both markers.
bool has_event(const std::vector<std::string>& bodies, std::string_view type_marker,
               std::string_view kind_marker);

}  // namespace suite
