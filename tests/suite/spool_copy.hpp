#pragma once

// The product's spool taken out of the sandbox before anything reads it: spool.db and, when
// present, its write-ahead log, copied into a private directory of the suite's. The copy is what
// SQLite then opens; the product's own files are only ever opened read-only, as plain files, so
// nothing of SQLite's (a hot journal played back, a checkpoint, a super-journal deleted) can
// happen to them or to whatever they name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace suite {

/// The most bytes of a spool (its database and its log together) the suite copies. The largest
/// spool the cases meet holds three 22 MiB bodies (about 67 MiB on disk); a real one holds a
/// handful of events. Twice the 64 MiB of bodies the suite keeps, so a spool that holds that much
/// is still read, and a copy costs at most this much disk for the moment of the read.
inline constexpr std::uint64_t k_spool_copy_limit = std::uint64_t{128} << 20;

/// A spool as the suite took it out of the sandbox.
struct SpoolCopy {
    /// The private directory holding the copy; none when nothing was copied.
    std::optional<support::TempDir> dir;
    /// The copy of spool.db in `dir`, its log beside it as spool.db-wal when there was one.
    std::filesystem::path database;
    /// Why the spool was not copied: a FIFO, a second link, a link out of the sandbox, too large.
    /// Empty when it was copied, and when there is no spool.
    std::string refusal;
    /// Whether the copy failed for want of space (ENOSPC, EDQUOT) on the file system the copy
    /// goes to: then `refusal` says where, and nobody can tell what the spool held. A product
    /// that fills the file system it shares with the suite's temporary directory gets here.
    bool file_system_full = false;
    /// What a failure should also say about the spool: a journal left beside it, not copied.
    std::vector<std::string> notes;
};

/// Copies `spool` (a path inside the sandbox `home`) and its write-ahead log, reached as
/// support::walk_from_home does: each a regular file with one link on the sandbox's mount, opened
/// read-only without following a link, blocking or taking a terminal, and checked to be what the
/// walk looked at. Its -journal and -shm are never opened nor copied: a journal that is not
/// played back can do nothing, whatever file it names; either must still be a regular file where
/// present. A missing spool gives neither a copy nor a refusal. Never throws but for lack of
/// memory.
SpoolCopy copy_spool(const std::filesystem::path& home, const std::filesystem::path& spool);

}  // namespace suite
