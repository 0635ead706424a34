// Which cases a run selects: a filter or a shard that selects none is said on standard error, a
// shard set-up GoogleTest cannot use ends the run with 101 before any case, and a run that must
// run a case (as each CTest test must) fails when it ran none.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "suite_output.hpp"
#include "suite_run.hpp"

namespace {

using suite_entry::SuiteRun;
using suite_output::count_of;

using Variables = std::vector<std::pair<std::string, std::string>>;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

SuiteRun run_with(const Variables& variables) {
    SuiteRun run("good");
    for (const auto& [name, value] : variables) {
        run.env(name, value);
    }
    return run;
}

struct EmptySelection {
    const char* label;
    Variables variables;
    std::vector<std::string> args;
    std::string_view line;
};

// Rows print as their label, not as bytes.
void PrintTo(const EmptySelection& row, std::ostream* out) {
    *out << row.label;
}

class SuiteEmptySelection : public testing::TestWithParam<EmptySelection> {};

// No case failed, so the status stays 0; but the run says that it ran none, and why.
TEST_P(SuiteEmptySelection, SaysSoOnStandardErrorAndExitsZero) {
    const SuiteRun run = run_with(GetParam().variables);
    const auto outcome = run.run(GetParam().args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
    EXPECT_EQ(count_of(outcome.stderr_bytes, GetParam().line), 1U) << outcome.stderr_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]")) << outcome.stdout_bytes;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteEmptySelection,
    testing::Values(
        EmptySelection{"filter_argument",
                       {},
                       {"--gtest_filter=*typo*"},
                       "file_drop_integration: no case selected: the filter '*typo*' matches "
                       "none of the 10 cases\n"},
        EmptySelection{"filter_variable",
                       {{"GTEST_FILTER", "*typo*"}},
                       {},
                       "file_drop_integration: no case selected: the filter '*typo*' matches "
                       "none of the 10 cases\n"},
        EmptySelection{"shard_past_the_cases",
                       {{"GTEST_TOTAL_SHARDS", "12"}, {"GTEST_SHARD_INDEX", "11"}},
                       {},
                       "file_drop_integration: no case selected: shard 11 of 12 "
                       "(GTEST_SHARD_INDEX, GTEST_TOTAL_SHARDS) holds none of the cases the "
                       "filter '*' matches\n"}),
    [](const testing::TestParamInfo<EmptySelection>& row) { return row.param.label; });

// A run that selects some case says nothing of an empty selection.
TEST(SuiteSelection, AShardThatHoldsCasesRunsThemAndSaysNothingOfAnEmptySelection) {
    const SuiteRun run = run_with({{"GTEST_TOTAL_SHARDS", "5"}, {"GTEST_SHARD_INDEX", "4"}});
    const auto outcome = run.run({});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes;
    EXPECT_TRUE(contains(outcome.stdout_bytes, "[==========] 2 tests from 1 test suite ran."))
        << outcome.stdout_bytes;
    EXPECT_FALSE(contains(outcome.stderr_bytes, "no case selected")) << outcome.stderr_bytes;
}

struct InvalidSharding {
    const char* label;
    Variables variables;
    std::string_view line;
};

// Rows print as their label, not as bytes.
void PrintTo(const InvalidSharding& row, std::ostream* out) {
    *out << row.label;
}

class SuiteInvalidSharding : public testing::TestWithParam<InvalidSharding> {};

// GoogleTest itself would exit 1 here; the suite's status for a command line it cannot run is
// 101, and the environment's sharding is part of that command line.
TEST_P(SuiteInvalidSharding, Exits101BeforeAnyCaseRuns) {
    const SuiteRun run = run_with(GetParam().variables);
    const auto outcome = run.run({});
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_EQ(count_of(outcome.stderr_bytes, GetParam().line), 1U) << outcome.stderr_bytes;
    EXPECT_FALSE(contains(outcome.stdout_bytes, "[ RUN      ]")) << outcome.stdout_bytes;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteInvalidSharding,
    testing::Values(
        InvalidSharding{"index_past_the_shards",
                        {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "2"}},
                        "file_drop_integration: invalid sharding: GTEST_TOTAL_SHARDS=2, "
                        "GTEST_SHARD_INDEX=2: 0 <= GTEST_SHARD_INDEX < GTEST_TOTAL_SHARDS is "
                        "required\n"},
        InvalidSharding{"negative_index",
                        {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "-1"}},
                        "file_drop_integration: invalid sharding: GTEST_TOTAL_SHARDS=2, "
                        "GTEST_SHARD_INDEX=-1: 0 <= GTEST_SHARD_INDEX < GTEST_TOTAL_SHARDS is "
                        "required\n"},
        InvalidSharding{"no_shards",
                        {{"GTEST_TOTAL_SHARDS", "0"}, {"GTEST_SHARD_INDEX", "0"}},
                        "file_drop_integration: invalid sharding: GTEST_TOTAL_SHARDS=0, "
                        "GTEST_SHARD_INDEX=0: 0 <= GTEST_SHARD_INDEX < GTEST_TOTAL_SHARDS is "
                        "required\n"},
        InvalidSharding{"index_not_a_number",
                        {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "one"}},
                        "file_drop_integration: invalid sharding: GTEST_TOTAL_SHARDS=2, "
                        "GTEST_SHARD_INDEX=one: both must be whole numbers\n"},
        InvalidSharding{"index_without_total",
                        {{"GTEST_SHARD_INDEX", "1"}},
                        "file_drop_integration: invalid sharding: GTEST_TOTAL_SHARDS unset, "
                        "GTEST_SHARD_INDEX=1: both must be set, or neither\n"},
        InvalidSharding{"total_without_index",
                        {{"GTEST_TOTAL_SHARDS", "2"}},
                        "file_drop_integration: invalid sharding: GTEST_TOTAL_SHARDS=2, "
                        "GTEST_SHARD_INDEX unset: both must be set, or neither\n"}),
    [](const testing::TestParamInfo<InvalidSharding>& row) { return row.param.label; });

constexpr const char* k_require_case = "FILE_DROP_SUITE_REQUIRE_CASE";

struct RequiredCase {
    const char* label;
    Variables variables;
    std::vector<std::string> args;
};

// Rows print as their label, not as bytes.
void PrintTo(const RequiredCase& row, std::ostream* out) {
    *out << row.label;
}

class SuiteRequiredCase : public testing::TestWithParam<RequiredCase> {};

// How CTest runs each case: a test that ran no case must not pass.
TEST_P(SuiteRequiredCase, ARunThatRanNoCaseFails) {
    Variables variables = GetParam().variables;
    variables.emplace_back(k_require_case, "1");
    const SuiteRun run = run_with(variables);
    const auto outcome = run.run(GetParam().args);
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_EQ(count_of(outcome.stderr_bytes,
                       "file_drop_integration: FILE_DROP_SUITE_REQUIRE_CASE=1, but this run ran "
                       "no case\n"),
              1U)
        << outcome.stderr_bytes;
    EXPECT_TRUE(run.trace().empty()) << "a product ran";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteRequiredCase,
    testing::Values(RequiredCase{"filter", {}, {"--gtest_filter=*typo*"}},
                    RequiredCase{
                        "shard",
                        {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}},
                        {"--gtest_filter=file_drop_integration.scan_emits_file_drop_event"}},
                    RequiredCase{"no_repeat", {{"GTEST_REPEAT", "0"}}, {}}),
    [](const testing::TestParamInfo<RequiredCase>& row) { return row.param.label; });

// With the variable, a run that runs its case is judged as ever.
TEST(SuiteSelection, ARequiredCaseThatRanIsJudgedAsEver) {
    const SuiteRun run = run_with({{k_require_case, "1"}});
    const auto outcome = run.run({"--gtest_filter=*psyche_download_appends_pending_commune"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_TRUE(contains(outcome.stdout_bytes, "[  PASSED  ] 1 test.")) << outcome.stdout_bytes;
}

}  // namespace
