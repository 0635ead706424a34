// What makes two reads of a drop the same drop: same_drop_as (the listener's "the stale signoff,
// unchanged") and the dedupe key behind "already recorded", whose hash is stored in spools and
// so must stay the same from one build to the next.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drop_file.hpp"

namespace vesk {
namespace {

DropFile a_drop() {
    return {DropKind::signoff,
            "/w/.claude/a1-signoff.md",
            FileTime{std::chrono::seconds(1797741457) + std::chrono::nanoseconds(5)},
            "bye",
            7,
            9};
}

struct Difference {
    const char* name;
    std::function<void(DropFile&)> change;
};

class OneFieldDiffers : public ::testing::TestWithParam<Difference> {};

TEST_P(OneFieldDiffers, MakesAnotherDrop) {
    DropFile other = a_drop();
    GetParam().change(other);
    EXPECT_FALSE(a_drop().same_drop_as(other));
    EXPECT_FALSE(other.same_drop_as(a_drop()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneFieldDiffers,
    ::testing::Values(Difference{"Path", [](DropFile& d) { d.path = "/v/.claude/a1-signoff.md"; }},
                      Difference{"Device", [](DropFile& d) { d.device = 8; }},
                      Difference{"Inode", [](DropFile& d) { d.inode = 10; }},
                      Difference{"Time",
                                 [](DropFile& d) { d.modified += std::chrono::nanoseconds(1); }},
                      Difference{"Body", [](DropFile& d) { d.body = "byf"; }}),
    [](const ::testing::TestParamInfo<Difference>& row) { return row.param.name; });

TEST(SameDrop, IsTheSameDropWhenEveryFieldAgrees) {
    EXPECT_TRUE(a_drop().same_drop_as(a_drop()));
}

// Published FNV-1a test values: keys written by one build are found by the next.
TEST(DedupeKey, HashIsFnv1a64) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(DedupeKey, TellsBodiesOfOneSizeApart) {
    DropFile one = a_drop();
    DropFile other = a_drop();
    one.body = "ab";
    other.body = "ba";
    EXPECT_NE(one.dedupe_key(), other.dedupe_key());
    other.body = "ab";
    EXPECT_EQ(one.dedupe_key(), other.dedupe_key());
}

}  // namespace
}  // namespace vesk
