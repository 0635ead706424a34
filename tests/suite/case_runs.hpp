#pragma once

// The two ways the cases run the product, each in a case's sandbox and judged as JudgedRun: the
// listener and the psyche download, with their time limits and the messages of a failed start.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "case_sandbox.hpp"
#include "judged_run.hpp"
#include "product_run.hpp"

namespace suite {

inline constexpr std::string_view k_listener_spawn = "listener failed to spawn";
inline constexpr std::string_view k_download_spawn = "psyche-download failed to spawn";

/// How long a listener case lets the product run: its own --timeout of 800 ms, with room for a
/// slow start on a loaded machine.
inline constexpr std::chrono::seconds k_listener_time_limit{15};
/// How long a psyche-download case lets the product run; a download ends by itself.
inline constexpr std::chrono::seconds k_download_time_limit{10};

/// The run pattern of every listener case: "poll", <agent>, "listen", then `options`, in the
/// case's working directory, within k_listener_time_limit. A start that fails ends the case with
/// "listener failed to spawn: <error>" at `where`, where the run's notes stand too.
JudgedRun run_listener(const CaseSandbox& sandbox, std::vector<std::string> options,
                       std::source_location where = std::source_location::current());

/// The run pattern of the psyche-download cases: "live", "psyche-download", <agent>, in the
/// case's working directory, within k_download_time_limit; a failed start ends the case with
/// "psyche-download failed to spawn: <error>".
JudgedRun run_psyche_download(const CaseSandbox& sandbox,
                              std::source_location where = std::source_location::current());

}  // namespace suite
