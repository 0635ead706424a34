#pragma once

// What every working case starts from: a sandbox home of its own, an agent name no other case or
// run uses, and the working directory the product runs in.

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "sandbox_home.hpp"

namespace suite {

/// A case's sandbox home, agent and working directory, made by one call. The home and everything
/// in it go when this does (SandboxHome says when they are kept instead).
struct CaseSandbox {
    SandboxHome sandbox;
    /// "<prefix>-<process id>-<nanoseconds>", as unique_agent_name() makes it.
    std::string agent;
    /// <home>/work: where the product runs and the drops go (into its .claude). Not made here:
    /// the first drop makes it.
    std::filesystem::path work;

    const std::filesystem::path& home() const { return sandbox.path(); }
};

/// Makes the sandbox home (make_sandbox_home(), whose failures end the case at `where`) and names
/// the agent after `agent_prefix`.
CaseSandbox make_case_sandbox(std::string_view agent_prefix,
                              std::source_location where = std::source_location::current());

}  // namespace suite
