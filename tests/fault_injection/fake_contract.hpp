#pragma once

// What the fault table and the fake product agree on: the environment variables through which the
// table chooses the fake's behaviour for one run, and where the fake reports what it saw.

#include <string_view>

namespace fake_vesk {

/// Names the behaviour of this run ("good", "listener_exit_1", ...); see fake_behaviour.cpp.
inline constexpr std::string_view k_behaviour_variable = "FAKE_VESK_BEHAVIOUR";

/// Names a file the fake appends "key=value" lines to: the values the table needs to build the
/// exact messages it expects (sandbox home, agent name, drop times, behaviour).
inline constexpr std::string_view k_trace_variable = "FAKE_VESK_TRACE";

/// A variable of the test process that must reach the product unchanged; the "sandbox_check"
/// behaviour compares it with k_passthrough_value.
inline constexpr std::string_view k_passthrough_variable = "FAKE_VESK_PASSTHROUGH";
inline constexpr std::string_view k_passthrough_value = "kept as is: spaces, = signs and \xC3\xBC";

/// Names a directory outside the sandbox that hostile behaviours aim at (a bind mount of it, say);
/// the table checks afterwards that it is unchanged.
inline constexpr std::string_view k_outside_variable = "FAKE_VESK_OUTSIDE";

}  // namespace fake_vesk
