#pragma once

// A spool laid out outside the sandbox, for the rows whose product links it into the sandbox: it
// holds a usable event, so a suite that read it would pass the case, and a suite that opened it
// for writing would change it.

#include <filesystem>

namespace fault_table {

enum class OutsideJournal {
    /// The spool alone, as a rollback-journal database leaves it.
    rollback,
    /// The event only in spool.db-wal, beside spool.db-shm, as a writer that ended without a
    /// checkpoint leaves them: a reader that opened the spool would checkpoint the event into
    /// spool.db when it closed it.
    wal_left_behind,
};

/// Creates <outside>/spool.db (fake_vesk::k_outside_spool) with one pending event that carries
/// both kinds. Throws std::runtime_error.
void lay_outside_spool(const std::filesystem::path& outside, OutsideJournal journal);

}  // namespace fault_table
