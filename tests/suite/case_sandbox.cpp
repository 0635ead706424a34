/*
 * Makes a case's home, then derives the agent name and working directory path.
 */
#include "case_sandbox.hpp"

#include <utility>

namespace suite {

CaseSandbox make_case_sandbox(std::string_view agent_prefix, std::source_location where) {
    SandboxHome sandbox = make_sandbox_home(where);
    // Copied before the move below.
    const std::filesystem::path work = sandbox.path() / "work";
    return CaseSandbox{std::move(sandbox), unique_agent_name(agent_prefix), work};
}

}  // namespace suite
