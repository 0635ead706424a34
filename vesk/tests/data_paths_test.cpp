#include "data_paths.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "errors.hpp"
#include "expect_error.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

TEST(DataDir, ZorHomeWinsThenHomeThenUserprofile) {
    EXPECT_EQ(resolve_data_dir({"/z", "/h", "/u"}), "/z");
    EXPECT_EQ(resolve_data_dir({std::nullopt, "/h", "/u"}), "/h/.zor");
    EXPECT_EQ(resolve_data_dir({std::nullopt, std::nullopt, "/u"}), "/u/.zor");
    // An empty value counts as unset.
    EXPECT_EQ(resolve_data_dir({"", "", "/u"}), "/u/.zor");
}

TEST(DataDir, NothingSetIsAClearError) {
    EXPECT_ERROR(resolve_data_dir({std::nullopt, std::nullopt, std::nullopt}), InputError,
                 "ZOR_HOME", "HOME", "USERPROFILE");
}

/// Which of the three variables the built vesk is given (each set to its own directory of the
/// home, or removed from its environment), and the one whose directory it must use.
struct EnvironmentCase {
    const char* name;
    bool zor_home;
    bool home;
    bool userprofile;
    const char* data;  ///< the data directory, relative to the test's home
};

[[maybe_unused]] void PrintTo(const EnvironmentCase& row, std::ostream* out) {
    *out << row.name;
}

class DataDirFromTheEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

// What the executable reads from its own environment: a listener with --setup prepares its spools
// in the data directory that the variables name, and nowhere else.
TEST_P(DataDirFromTheEnvironment, ThePreparedSpoolsLieThere) {
    const EnvironmentCase& row = GetParam();
    const testing::TempDir dir;
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(work / ".claude");
    // An empty value removes the variable from the child's environment.
    const auto given = [&](bool set, const char* subdirectory) {
        return set ? (dir.path() / subdirectory).string() : std::string();
    };
    const testing::EnvChanges env{{"ZOR_HOME", given(row.zor_home, "z")},
                                  {"HOME", given(row.home, "h")},
                                  {"USERPROFILE", given(row.userprofile, "u")}};
    const auto r =
        testing::run_vesk({"poll", "a1", "listen", "--setup", "--timeout", "0"}, work, env);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / row.data / "veskery/a1-psyche/spool.db"));
    for (const char* other : {"z", "h/.zor", "u/.zor"}) {
        if (other != std::string_view(row.data)) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() / other)) << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DataDirFromTheEnvironment,
    ::testing::Values(EnvironmentCase{"all_three", true, true, true, "z"},
                      EnvironmentCase{"no_zor_home", false, true, true, "h/.zor"},
                      EnvironmentCase{"home_alone", false, true, false, "h/.zor"},
                      EnvironmentCase{"userprofile_when_home_is_unset", false, false, true,
                                      "u/.zor"}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& row) {
        return std::string(row.param.name);
    });

TEST(DataPaths, SpoolAndLiveContextLayout) {
    const AgentName agent = AgentName::parse("a1");
    EXPECT_EQ(spool_path("/d", agent), "/d/veskery/a1/spool.db");
    EXPECT_EQ(spool_path("/d", agent.psyche()), "/d/veskery/a1-psyche/spool.db");
    EXPECT_EQ(live_context_path("/d", agent), "/d/psyches/tracked/agents/a1/live_context.md");
}

}  // namespace
}  // namespace vesk
