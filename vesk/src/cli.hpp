#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent_name.hpp"

namespace vesk {

/// `vesk --help`
struct HelpCommand {};

/// `vesk poll <agent> listen [--setup] [--timeout <ms>] [--pulse-interval <s>]`
struct ListenCommand {
    AgentName agent;
    bool setup = false;
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::seconds pulse_interval{0};
};

/// `vesk live psyche-download <agent>`
struct PsycheDownloadCommand {
    AgentName agent;
};

using Command = std::variant<HelpCommand, ListenCommand, PsycheDownloadCommand>;

/// Largest --timeout accepted, in milliseconds (about 24.8 days).
inline constexpr std::int64_t k_max_timeout_ms = 2147483647;
/// Largest --pulse-interval accepted, in seconds (one day).
inline constexpr std::int64_t k_max_pulse_interval_s = 86400;

/// Parses the arguments after the program name. Throws UsageError with a one-line reason for an
/// unknown command or option, a missing, repeated or malformed value, or a bad agent name.
Command parse_command_line(std::span<const std::string_view> args);

/// The text of `vesk --help`.
std::string_view help_text();

}  // namespace vesk
