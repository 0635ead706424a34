#pragma once

// One run of the fake product: what it was started with, and the pieces its commands share.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fake_behaviour.hpp"

namespace fake_vesk {

/// Everything a command of the fake needs to know about its run.
struct Run {
    Knobs knobs;
    std::string agent;
    std::filesystem::path home;      // HOME
    std::filesystem::path zor_home;  // ZOR_HOME
    std::filesystem::path cwd;
};

enum class Stream { out, err };

/// Writes all of `text` to standard output or standard error, unbuffered.
void emit(Stream stream, std::string_view text);

/// Appends "key=value" to the trace file, when the table asked for one.
void trace(std::string_view key, std::string_view value);

/// The steady clock (CLOCK_MONOTONIC, which every namespace the fake may run in shares with the
/// table) in milliseconds, as a decimal text.
std::string monotonic_ms();

/// The drop file <cwd>/.claude/<agent>-<kind>.md.
std::filesystem::path drop_path(const Run& run, std::string_view kind);

/// The whole content of a file; throws std::runtime_error.
std::string read_whole_file(const std::filesystem::path& file);

/// The directory outside the sandbox that the table laid out (FAKE_VESK_OUTSIDE); throws
/// std::runtime_error when the table named none.
std::filesystem::path outside_dir();

/// Creates a FIFO at `file`, and its directory; throws std::runtime_error.
void make_fifo(const std::filesystem::path& file);

/// "poll <agent> listen --setup --timeout <n> [--pulse-interval <n>]": turns drops into events.
int listen(const Run& run, const std::vector<std::string>& options);

/// "live psyche-download <agent>": prints the pending drops and appends them to the context file.
int psyche_download(const Run& run);

/// Does what the behaviour's hostility knob asks, before the command; throws std::runtime_error.
void act_hostile(const Run& run);

/// Fills the file system of the sandbox with a file of its own until a write finds no room, and
/// traces "disk_full". Writes 64 MiB at most: aimed at a small file system a test made, never at
/// a real one.
void fill_disk(const Run& run);

/// Makes empty files in <home>/entries until the file system refuses one (or a million are
/// made), and traces how many it made and whether the refusal was for want of room.
void make_entries(const Run& run);

/// What is wrong with the sandbox the fake was started in, as one line per problem.
std::vector<std::string> sandbox_problems(const Run& run);

}  // namespace fake_vesk
