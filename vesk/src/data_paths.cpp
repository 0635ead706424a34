/*
 * Picks the data directory from the environment values and joins per-agent file paths under it,
 * without checking or creating anything on disk.
 */
#include "data_paths.hpp"

#include "errors.hpp"
#include "path_bytes.hpp"

namespace vesk {

std::filesystem::path resolve_data_dir(const DataDirEnvironment& env) {
    // Empty counts as unset here too, for a struct not filled by from_process: zor_home "" with
    // home "/h" gives "/h/.zor".
    const auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (set(env.zor_home)) {
        return path_from_bytes(*env.zor_home);
    }
    if (set(env.home)) {
        return path_from_bytes(*env.home) / ".zor";
    }
    if (set(env.userprofile)) {
        return path_from_bytes(*env.userprofile) / ".zor";
    }
    throw InputError(
        "cannot find the data directory: none of ZOR_HOME, HOME and USERPROFILE is set");
}

std::filesystem::path spool_path(const std::filesystem::path& data_dir, const AgentName& agent) {
    // An absolute right-hand side would make operator/ discard data_dir, so the agent's name must
    // be a relative component.
    return data_dir / "veskery" / agent.str() / "spool.db";
}

std::filesystem::path live_context_path(const std::filesystem::path& data_dir,
                                        const AgentName& agent) {
    return data_dir / "psyches" / "tracked" / "agents" / agent.str() / "live_context.md";
}

}  // namespace vesk
