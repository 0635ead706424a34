#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_name.hpp"
#include "drop_file.hpp"
#include "streams.hpp"

namespace vesk {

/// Everything a psyche download needs; main() fills it from the command line and environment.
struct PsycheDownloadConfig {
    AgentName agent;
    std::filesystem::path work_dir;  ///< its .claude subdirectory holds the drops
    std::filesystem::path data_dir;  ///< holds the live context files
};

/// One pending section:
///   "## Pending Commune (written 2026-12-20T04:37:37.123456789Z)\n\n<body>\n\n"
/// The time is the drop's modification time in RFC 3339 UTC; the body is made valid UTF-8
/// (invalid sequences become U+FFFD) and gets a line end if it has none. Pure function.
std::string pending_section(const DropFile& drop);

/// The sections of the pending drops, commune first; empty when nothing is pending.
std::string pending_text(const std::optional<DropFile>& commune,
                         const std::optional<DropFile>& signoff);

/// Reads the agent's pending drops (never changing them), appends their sections to the live
/// context file whole or not at all (append_whole) and then writes the same bytes to
/// `streams.out`. With nothing pending it writes nothing and creates nothing; it only cuts back
/// what a crashed download left (repair_torn_append). When the repair finds text that someone
/// else wrote after a killed download's recorded end, it leaves the file as it is and says so in
/// one line on `streams.err` (the download still succeeds). Throws InputError for a bad drop
/// before anything is written.
void run_psyche_download(const PsycheDownloadConfig& config, const Streams& streams);

}  // namespace vesk
