#pragma once

// Which cases a run selects, as the harness decides it from its filter and the environment's
// sharding: a shard set-up it cannot use, a selection that holds no case, and a run that had to
// run a case and ran none. GoogleTest 1.12 exits 1 on the first and says nothing of the others.

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace suite {

/// Why GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX name no shard GoogleTest can run (one set
/// without the other, not whole numbers, an index outside [0, total)); nothing when both are
/// unset or name a shard.
[[nodiscard]] std::optional<std::string> sharding_problem();

/// After a run: a line that says why it selected no case (the filter, or the shard and the
/// filter), or nothing when it selected some.
[[nodiscard]] std::optional<std::string> empty_selection_note(const testing::UnitTest& unit);

/// After a run: whether any case started, a skipped one included.
[[nodiscard]] bool ran_any_case(const testing::UnitTest& unit);

/// The variable that makes a run that ran no case a failure. CTest's registration sets it, so
/// that a test of one case that ran none cannot pass.
inline constexpr const char* k_require_case_variable = "FILE_DROP_SUITE_REQUIRE_CASE";

/// Whether k_require_case_variable is "1".
[[nodiscard]] bool case_required();

}  // namespace suite
