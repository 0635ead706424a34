#pragma once

// The values that several of vesk's test files rely on, written once: where a sandbox home keeps
// agent a1's files, how long a child may run before the tests give up on it, and a fixed drop
// time.

#include <chrono>
#include <filesystem>
#include <string>

#include "file_time.hpp"
#include "test_timeouts.hpp"

namespace vesk::testing {

/// The longest the tests wait for a vesk child to say or finish something before they kill it:
/// the project's common safety net.
using ::test_common::k_safety_net;

/// A drop time to build texts with: 2026-12-20T04:37:37Z.
inline constexpr FileTime k_drop_time{std::chrono::seconds(1797741457)};

/// Where agent a1's files lie in a data directory. The layout is written out here rather than
/// taken from data_paths, so that a test fails when vesk puts a file elsewhere.
struct DataLayout {
    std::filesystem::path data;

    [[nodiscard]] std::filesystem::path agent_spool() const { return data / "veskery/a1/spool.db"; }
    [[nodiscard]] std::filesystem::path psyche_spool() const {
        return data / "veskery/a1-psyche/spool.db";
    }
    [[nodiscard]] std::filesystem::path live_context() const {
        return data / "psyches/tracked/agents/a1/live_context.md";
    }
};

/// The data directory of a sandbox home: ZOR_HOME of sandbox_env.
inline DataLayout sandbox_data(const std::filesystem::path& home) {
    return {home / ".zor"};
}

/// Agent a1's drop of `kind` ("commune" or "signoff") in the working directory `work`.
inline std::filesystem::path drop_path(const std::filesystem::path& work, const std::string& kind) {
    return work / ".claude" / ("a1-" + kind + ".md");
}

}  // namespace vesk::testing
