#pragma once

// The sandbox home a case runs the product in, the agent it names and the drop files it places.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "temp_dir.hpp"

namespace suite {

/// The environment variable that keeps the sandbox of each failed case: set to "1".
inline constexpr std::string_view k_keep_failed_variable = "FILE_DROP_SUITE_KEEP_FAILED";

/// What a case's failure says of a product that left its sandbox's own file system full.
std::string filled_sandbox_message(const support::SandboxFsUse& use);

/// Whether k_keep_failed_variable is set to "1".
bool keep_failed_sandboxes();

/// A throwaway home directory owned by one case; removed with everything in it (also what the
/// product wrote there) when the case ends, pass or fail. What its removal leaves in place (a
/// mount, a tree too deep, what is left when the removal ran out of its time) fails the case
/// at `where`, with each path, while the case is still the current test, and so does a
/// sandbox on a file system of its own that the product left full; a removal that took
/// long is a property of the case's report ("sandbox_removal") and a line on standard error.
/// With k_keep_failed_variable set, the sandbox of a case that failed is left for good instead,
/// and a note beside each failure (and a line on standard error at the end of the case) names
/// it; an interrupt still removes it while the case runs.
class SandboxHome {
  public:
    SandboxHome(support::TempDir dir, std::source_location where,
                support::RemovalBounds removal = {});
    SandboxHome(SandboxHome&&) noexcept = default;
    SandboxHome& operator=(SandboxHome&&) = delete;
    ~SandboxHome();

    const std::filesystem::path& path() const { return m_dir.path(); }

  private:
    /// Removes the sandbox and fails the case on what is left.
    void remove() noexcept;

    support::TempDir m_dir;
    std::source_location m_where;
    support::RemovalBounds m_removal;
    /// The note that names the sandbox, while the switch is on.
    std::unique_ptr<testing::ScopedTrace> m_kept_note;
};

/// Escapes a text for a JSON string value. Ordinary paths come out unchanged; a quote or a
/// control character in the product's path would otherwise make settings.json invalid JSON.
std::string json_string_content(std::string_view text);

/// The coding assistant's settings that name `program`, the product executable.
std::string settings_json(std::string_view program);

/// Creates <home> with .claude/plugins, .claude/settings.json, .claude/LIVE_AGENT_IDS.json and
/// the product's temporary directory, <home>/tmp.
SandboxHome make_sandbox_home(std::source_location where = std::source_location::current());

/// <home>/tmp: the product's TMPDIR, inside the sandbox.
std::filesystem::path sandbox_tmp_dir(const std::filesystem::path& home);

/// "<prefix>-<process id>-<nanoseconds since 1970>": distinct across cases and runs.
std::string unique_agent_name(std::string_view prefix);

/// <dir>/.claude/<agent>-<kind>.md. Only forms the path.
std::filesystem::path drop_file_path(const std::filesystem::path& dir, std::string_view agent,
                                     std::string_view kind);

/// Writes a drop of `kind` holding `body` into <work>/.claude, creating both directories as
/// needed, and gives the drop's path.
std::filesystem::path place_drop(const std::filesystem::path& work, const std::string& agent,
                                 std::string_view kind, std::string_view body,
                                 std::source_location where = std::source_location::current());

/// Writes a signoff drop holding `body` and lets it age past the listener's start.
void place_stale_signoff(const std::filesystem::path& work, const std::string& agent,
                         std::string_view body,
                         std::source_location where = std::source_location::current());

/// The agent whose spool receives a listener's events: "<agent>-psyche".
std::string psyche_agent(const std::string& agent);

/// <home>/.zor/psyches/tracked/agents/<agent>/live_context.md.
std::filesystem::path live_context_path(const std::filesystem::path& home,
                                        const std::string& agent);

}  // namespace suite
