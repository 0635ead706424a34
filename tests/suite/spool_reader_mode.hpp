#pragma once

// The suite's reader mode: the suite's own executable started again to read one spool copy, for
// a system where the reader cannot be forked (fork does not exist on Windows). The reader writes
// the same frames as the forked one, to its standard output, and the suite takes them as it takes
// the forked reader's: as untrusted bytes, every length bounded before anything is kept, any
// frame cut short or of no known kind ending the read.

#include <filesystem>
#include <string_view>

#include "spool_reader.hpp"

namespace suite {

/// The first argument that starts the reader mode; only the suite passes it.
inline constexpr std::string_view k_spool_reader_mode_argument =
    "--file-drop-suite-internal-spool-reader";

/// When `argv` asks for the reader mode (that argument, then the copy's path and the query, and
/// nothing else), reads the copy as read_spool_copy()'s reader does, within SQLite's hard heap
/// limit, writes its frames to standard output and gives the exit code to end with (0). Gives -1
/// otherwise, for the caller to go on as itself. Call it first in main, before anything else
/// runs.
int run_spool_reader_mode(int argc, char** argv);

/// read_spool_copy(), with the reader started as `program` (the suite's own executable) in its
/// reader mode instead of forked: confined to writing beneath the copy's directory where the
/// system offers that (Command::confine_writes), killed at k_spool_query_budget, its output kept
/// up to what the read's own bounds let through. The same bounds of rows, bytes and memory hold;
/// a reader killed at the time budget leaves the rows it sent before.
SpoolRead read_spool_copy_through(const std::filesystem::path& program,
                                  const std::filesystem::path& database,
                                  std::string_view query = k_pending_bodies_query);

}  // namespace suite
