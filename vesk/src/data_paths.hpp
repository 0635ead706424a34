#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent_name.hpp"

namespace vesk {

/// The environment variables that decide where the data directory lies.
struct DataDirEnvironment {
    std::optional<std::string> zor_home;     ///< ZOR_HOME
    std::optional<std::string> home;         ///< HOME
    std::optional<std::string> userprofile;  ///< USERPROFILE

    /// Reads the three variables from this process's environment (on Windows as UTF-8, from
    /// the wide environment). An empty value counts as unset.
    static DataDirEnvironment from_process();
};

/// The data directory: ZOR_HOME when set, else <HOME>/.zor, else <USERPROFILE>/.zor.
/// Throws InputError when none of the three is set. Pure function.
std::filesystem::path resolve_data_dir(const DataDirEnvironment& env);

/// <data>/veskery/<agent>/spool.db
std::filesystem::path spool_path(const std::filesystem::path& data_dir, const AgentName& agent);

/// <data>/psyches/tracked/agents/<agent>/live_context.md
std::filesystem::path live_context_path(const std::filesystem::path& data_dir,
                                        const AgentName& agent);

}  // namespace vesk
