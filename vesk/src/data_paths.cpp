/*
 * Picks the data directory from a snapshot of the environment and builds the paths below it.
 * from_process is the one step that reads the environment; resolve_data_dir sees just the struct
 * it is given, and the two path functions join names without touching the disk.
 */
#include "data_paths.hpp"

#include <cstdlib>

#include "errors.hpp"

namespace vesk {
namespace {

std::optional<std::string> non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

DataDirEnvironment DataDirEnvironment::from_process() {
    return {non_empty_variable("ZOR_HOME"), non_empty_variable("HOME"),
            non_empty_variable("USERPROFILE")};
}

std::filesystem::path resolve_data_dir(const DataDirEnvironment& env) {
    // Emptiness is tested again since a caller can fill the struct by hand: an empty home would
    // otherwise give the relative path ".zor", under the current directory.
    const auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (set(env.zor_home)) {
        return std::filesystem::path(*env.zor_home);
    }
    if (set(env.home)) {
        return std::filesystem::path(*env.home) / ".zor";
    }
    if (set(env.userprofile)) {
        return std::filesystem::path(*env.userprofile) / ".zor";
    }
    throw InputError(
        "cannot find the data directory: none of ZOR_HOME, HOME and USERPROFILE is set");
}

std::filesystem::path spool_path(const std::filesystem::path& data_dir, const AgentName& agent) {
    return data_dir / "veskery" / agent.str() / "spool.db";
}

std::filesystem::path live_context_path(const std::filesystem::path& data_dir,
                                        const AgentName& agent) {
    return data_dir / "psyches" / "tracked" / "agents" / agent.str() / "live_context.md";
}

}  // namespace vesk
