#pragma once

// The time limits the tests give the children they start and the things they wait for. Each is
// a safety net against a hang, far past what a working run takes, never a measure of speed:
// speed is the benchmarks' to show.

#include <chrono>

namespace test_common {

/// The longest a test waits for a child to say or finish something that should come at once,
/// before it gives up on the child and kills it.
inline constexpr std::chrono::seconds k_safety_net{10};

/// A time limit for runs that must end by themselves well before it: one that reaches it has
/// hung.
inline constexpr std::chrono::seconds k_generous_limit{60};

}  // namespace test_common
