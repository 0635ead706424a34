#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "agent_name.hpp"
#include "streams.hpp"

namespace vesk {

/// Whether the listener prepares the agent's data or expects it to exist.
enum class SetupMode {
    prepare,          ///< create directories and spools as needed (--setup)
    require_existing  ///< refuse to start when a spool is missing
};

/// Calls into a listener run at the moments between its steps where tests write drops, so that
/// their timing is exact. Both empty in the product.
struct ListenerSeams {
    /// Called once between the start (watches and start time) and the first look at the drops.
    std::function<void()> before_first_look;
    /// Called once between the first look at the drops and the collection of the events that
    /// came in during the start.
    std::function<void()> after_first_look;
};

/// Everything a listener run needs; main() fills it from the command line and the environment.
struct ListenerConfig {
    AgentName agent;
    std::filesystem::path work_dir;  ///< its .claude subdirectory holds the drops
    std::filesystem::path data_dir;  ///< holds the spools
    SetupMode setup = SetupMode::require_existing;
    /// How long to listen; nullopt listens until a drop ends the run. Zero looks once.
    std::optional<std::chrono::milliseconds> timeout;
    /// Period of the PULSE heartbeat line; zero prints none.
    std::chrono::seconds pulse_interval{0};
    ListenerSeams seams;
};

/// How a listener run ended.
enum class ListenOutcome {
    pulse_trigger,  ///< a new commune drop was recorded (PULSE_TRIGGER line)
    signoff,        ///< a fresh signoff drop was recorded and the listener tore down
    timed_out,      ///< the timeout passed without either (TIMEOUT line)
};

/// Runs one listener for `config.agent`: turns commune and fresh signoff drops in
/// <work_dir>/.claude into file_drop events in the spool of the agent's psyche agent, and writes
/// its status lines to `streams`. A signoff drop already on disk at the start and not modified
/// after it is stale: it is reported (INIT-STALE-SIGNOFF:<agent> on err) and otherwise ignored.
///
/// Throws InputError for a bad drop or a missing spool (without SetupMode::prepare), and
/// std::system_error / std::runtime_error for system and database failures.
ListenOutcome run_listener(const ListenerConfig& config, const Streams& streams);

}  // namespace vesk
