/*
 * Checks the rule for agent names from both sides, putting accepted and refused names through
 * agent_name_problem and AgentName::parse. The two must agree: where no problem is reported, parse
 * keeps the name unchanged, and where one is, parse throws UsageError. Refused names are rows of a
 * table, run as separate tests. The last test covers the name that psyche() derives.
 */
#include "agent_name.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "errors.hpp"
#include "table_rows.hpp"

namespace vesk {
namespace {

TEST(AgentName, AcceptsNamesOfTheAllowedSet) {
    // The 128-byte name is the longest accepted, as the table below refuses 129. Dots at either
    // end pass; just "." and ".." as whole names are refused.
    for (const std::string& name : std::vector<std::string>{
             "a", "scan1-123-456", "A.b_c-D", "..a", "a..", std::string(128, 'x'), "-lead",
             // The first and last byte of each range.
             "aAzZ09", "z", "Z", "9"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(agent_name_problem(name), std::nullopt);
        EXPECT_EQ(AgentName::parse(name).str(), name);
    }
}

struct BadName {
    std::string name;
    std::string reason_part;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadName's namespace.
// PrintToString escapes control bytes in the name.
void PrintTo(const BadName& row, std::ostream* os) {
    *os << ::testing::PrintToString(row.name);
}

class AgentNameRejects : public ::testing::TestWithParam<BadName> {};

TEST_P(AgentNameRejects, WithAReasonThatNamesTheProblem) {
    const BadName& bad = GetParam();
    const auto problem = agent_name_problem(bad.name);
    // ASSERT stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(bad.reason_part), std::string::npos) << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos) << "one line: " << *problem;
    EXPECT_THROW(AgentName::parse(bad.name), UsageError);
}

// The NUL row passes its length, or the string would end at "a". Literals are split after \x7f and
// \x1f because a hex escape would take in the "b" that follows. Byte positions count from 0.
INSTANTIATE_TEST_SUITE_P(Table, AgentNameRejects,
                         ::testing::ValuesIn(std::vector<BadName>{
                             {"", "empty"},
                             {".", "names a directory"},
                             {"..", "names a directory"},
                             {"a/b", "path separator '/'"},
                             {"../etc", "path separator '/'"},
                             {"a\\b", "path separator '\\'"},
                             {std::string("a\0b", 3), "NUL"},
                             {std::string(129, 'x'), "129 bytes"},
                             {"a b", "character ' '"},
                             {"a\nb", "\\x0a"},
                             {"caf\xc3\xa9", "\\xc3"},
                             {"a:b", "character ':'"},
                             // The neighbours of each allowed range.
                             {"a@b", "character '@'"},
                             {"a[b", "character '['"},
                             {"a`b", "character '`'"},
                             {"a{b", "character '{'"},
                             {"a,b", "character ','"},
                             // The message stays printable at the edges of printable ASCII.
                             {"a~b", "character '~'"},
                             {"a\x7f"
                              "b",
                              "the byte \\x7f at byte 1"},
                             {"a\x1f"
                              "b",
                              "the byte \\x1f at byte 1"},
                             // The first byte is checked like every other.
                             {"*a", "character '*' at byte 0"},
                         }),
                         testing::row_position<BadName>);

// The suffix adds 7 bytes, so 128 + 7 = 135.
TEST(AgentName, PsycheAgentAppendsSuffix) {
    EXPECT_EQ(AgentName::parse("scan1").psyche().str(), "scan1-psyche");
    // The derived name of a maximal name is still usable although longer than the limit.
    EXPECT_EQ(AgentName::parse(std::string(128, 'x')).psyche().str().size(), 135U);
}

}  // namespace
}  // namespace vesk
