#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

/// Longest agent name accepted, in bytes.
inline constexpr std::size_t k_max_agent_name_bytes = 128;

/// Why `name` is not an acceptable agent name, or nullopt when it is.
///
/// An agent name becomes a directory name under the data directory and part of drop file names,
/// so it must never be able to leave its directory: it is 1 to 128 bytes of [A-Za-z0-9._-], and
/// neither "." nor "..". Pure function (no I/O), safe to fuzz.
std::optional<std::string> agent_name_problem(std::string_view name);

/// A validated agent name.
class AgentName {
  public:
    /// Validates `name`; throws UsageError with the reason when it is not acceptable.
    static AgentName parse(std::string_view name);

    [[nodiscard]] const std::string& str() const noexcept { return m_name; }

    /// The agent's psyche agent: the same name followed by "-psyche". Its spool receives the
    /// file_drop events of the agent's drops.
    [[nodiscard]] AgentName psyche() const;

    friend bool operator==(const AgentName&, const AgentName&) = default;

  private:
    explicit AgentName(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
};

}  // namespace vesk
