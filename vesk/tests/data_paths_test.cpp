#include "data_paths.hpp"

#include <gtest/gtest.h>

#include "errors.hpp"
#include "expect_error.hpp"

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

TEST(DataPaths, SpoolAndLiveContextLayout) {
    const AgentName agent = AgentName::parse("a1");
    EXPECT_EQ(spool_path("/d", agent), "/d/veskery/a1/spool.db");
    EXPECT_EQ(spool_path("/d", agent.psyche()), "/d/veskery/a1-psyche/spool.db");
    EXPECT_EQ(live_context_path("/d", agent), "/d/psyches/tracked/agents/a1/live_context.md");
}

}  // namespace
}  // namespace vesk
