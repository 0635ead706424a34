/*
 * Checks the shard variables and, after a run, explains an empty selection and tells whether a
 * case started. The variables are read afresh from the environment at each call, and nothing is
 * kept between calls. sharding_problem() belongs before empty_selection_note(), which relies on
 * the pair being usable.
 */
#include "case_selection.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace suite {

namespace {

constexpr const char* k_total_variable = "GTEST_TOTAL_SHARDS";
constexpr const char* k_index_variable = "GTEST_SHARD_INDEX";

/// The variable's value, as GoogleTest reads it: unset and empty differ.
std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The view points into the environment's own storage, so it holds only until the variable is
    // changed.
    return std::string_view(value);
}

/// A whole number in GoogleTest's range for a shard count or index, written without sign or
/// space but a leading '-'.
std::optional<std::int32_t> whole_number(std::string_view text) {
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Stopping short counts as a failure too: "4x" parses as 4 with the end left at the 'x', and
    // 2147483648 is out of range, so both give nothing, as does an empty text.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

std::string shown(const char* name, std::optional<std::string_view> value) {
    return value ? fmt::format("{}={}", name, *value) : fmt::format("{} unset", name);
}

}  // namespace

std::optional<std::string> sharding_problem() {
    const auto total = variable(k_total_variable);
    const auto index = variable(k_index_variable);
    if (!total && !index) {
        return std::nullopt;
    }
    const std::string both =
        fmt::format("{}, {}", shown(k_total_variable, total), shown(k_index_variable, index));
    // A variable set but empty passes here and is refused below, since an empty text is no whole
    // number.
    if (!total || !index) {
        return fmt::format("invalid sharding: {}: both must be set, or neither", both);
    }
    const auto total_number = whole_number(*total);
    const auto index_number = whole_number(*index);
    if (!total_number || !index_number) {
        return fmt::format("invalid sharding: {}: both must be whole numbers", both);
    }
    // With a total of 4 the index may be 0 to 3; a total of 0 or less leaves no index that fits,
    // so it needs no check of its own.
    if (*index_number < 0 || *index_number >= *total_number) {
        return fmt::format("invalid sharding: {}: 0 <= {} < {} is required", both, k_index_variable,
                           k_total_variable);
    }
    return std::nullopt;
}

std::optional<std::string> empty_selection_note(const testing::UnitTest& unit) {
    // GoogleTest counts what the filter and the sharding together leave, so zero alone does not
    // tell which emptied the run.
    if (unit.test_to_run_count() > 0) {
        return std::nullopt;
    }
    const std::string filter = GTEST_FLAG_GET(filter);
    const auto total = variable(k_total_variable);
    const auto index = variable(k_index_variable);
    // sharding_problem() has ruled out a half set-up; a single shard is no sharding.
    if (total && index && whole_number(*total).value_or(1) > 1) {
        return fmt::format(
            "no case selected: shard {} of {} ({}, {}) holds none of the cases the filter '{}' "
            "matches",
            *index, *total, k_index_variable, k_total_variable, filter);
    }
    return fmt::format("no case selected: the filter '{}' matches none of the {} cases", filter,
                       unit.total_test_count());
}

bool ran_any_case(const testing::UnitTest& unit) {
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& cases = *unit.GetTestSuite(s);
        for (int c = 0; c < cases.total_test_count(); ++c) {
            // A case that started has its start time; one that never ran keeps 0.
            if (cases.GetTestInfo(c)->result()->start_timestamp() != 0) {
                return true;
            }
        }
    }
    return false;
}

bool case_required() {
    const auto value = variable(k_require_case_variable);
    // Unset, empty, "0" or "true" all leave the requirement off.
    return value && *value == "1";
}

}  // namespace suite
