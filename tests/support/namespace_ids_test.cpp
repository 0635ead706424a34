#include "namespace_ids.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "host_pid.hpp"

namespace support {
namespace {

struct DepthCase {
    const char* what;
    std::vector<pid_t> ids;
    std::size_t depth;
    std::optional<pid_t> expected;
};

void PrintTo(const DepthCase& row, std::ostream* out) {
    *out << row.what;
}

class IdAtDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(IdAtDepth, GivesOnlyAnIdThatNamesTheProcessThere) {
    const DepthCase& row = GetParam();
    EXPECT_EQ(id_at_depth(row.ids, row.depth), row.expected);
}

// The init of a product's namespace, started by a runner that is itself a product (one namespace
// below /proc's, so at depth 2), in each state the kernel shows it in.
INSTANTIATE_TEST_SUITE_P(
    Rows, IdAtDepth,
    ::testing::Values(DepthCase{"ProcsOwn", {31000, 4, 1}, 1, 31000},
                      DepthCase{"OneDown", {31000, 4, 1}, 2, 4},
                      DepthCase{"ItsOwn", {31000, 4, 1}, 3, 1},
                      DepthCase{"NotThatDeep", {31000}, 2, std::nullopt},
                      DepthCase{"Gone", {}, 1, std::nullopt},
                      DepthCase{"DepthUnknown", {31000, 4, 1}, 0, std::nullopt},
                      // Being reaped: the file is still there, the ids are not.
                      DepthCase{"BeingReaped", {0, 0, 0}, 2, std::nullopt},
                      DepthCase{"BeingReapedBelowProc", {31000, 0, 0}, 2, std::nullopt}),
    [](const ::testing::TestParamInfo<DepthCase>& row) { return std::string(row.param.what); });

TEST(NamespaceIds, NameThisProcessFromProcsNamespaceDownToItsOwn) {
    const std::vector<pid_t> ids = namespace_ids(host_pid());
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), host_pid());
    EXPECT_EQ(ids.back(), ::getpid());
    EXPECT_EQ(id_at_depth(ids, ids.size()), std::optional<pid_t>(::getpid()));
}

}  // namespace
}  // namespace support
