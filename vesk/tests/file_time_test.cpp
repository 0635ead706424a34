#include "file_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace vesk {
namespace {

using std::chrono::nanoseconds;

struct Rfc3339Row {
    const char* name;
    nanoseconds since_epoch;
    const char* text;
};

class Rfc3339 : public ::testing::TestWithParam<Rfc3339Row> {};

TEST_P(Rfc3339, FormatsUtcWithNanoseconds) {
    EXPECT_EQ(rfc3339_utc(FileTime(GetParam().since_epoch)), GetParam().text);
}

// The ends of the range once overflowed while splitting off the nanoseconds.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339,
    ::testing::Values(
        Rfc3339Row{"epoch", nanoseconds(0), "1970-01-01T00:00:00.000000000Z"},
        Rfc3339Row{"drop_time", nanoseconds(1797741457123456789), "2026-12-20T04:37:37.123456789Z"},
        Rfc3339Row{"just_before_epoch", nanoseconds(-1), "1969-12-31T23:59:59.999999999Z"},
        Rfc3339Row{"latest", nanoseconds::max(), "2262-04-11T23:47:16.854775807Z"},
        Rfc3339Row{"earliest", nanoseconds::min(), "1677-09-21T00:12:43.145224192Z"}),
    [](const ::testing::TestParamInfo<Rfc3339Row>& row) { return row.param.name; });

TEST(ToFileTime, KeepsNanosecondsInRange) {
    EXPECT_EQ(to_file_time({1797741457, 123456789}).time_since_epoch(),
              nanoseconds(1797741457123456789));
    EXPECT_EQ(to_file_time({-1, 999999999}).time_since_epoch(), nanoseconds(-1));
}

// The ends of what nanoseconds since 1970 can hold: the first whole second is kept exactly, and a
// time in the last second past the end saturates instead of wrapping into the past.
TEST(ToFileTime, EdgesOfTheRange) {
    EXPECT_EQ(to_file_time({-9223372036, 0}).time_since_epoch(),
              nanoseconds(-9223372036000000000LL));
    EXPECT_EQ(to_file_time({9223372035, 999999999}).time_since_epoch(),
              nanoseconds(9223372035999999999LL));
    EXPECT_EQ(to_file_time({9223372036, 900000000}), FileTime(nanoseconds::max()));
}

// A file's time may lie centuries away (touch -d 2400-01-01); it must stay on its side of any
// start time instead of wrapping around.
TEST(ToFileTime, SaturatesOutsideTheRange) {
    const std::time_t year_2400 = 13569465600;
    EXPECT_EQ(to_file_time({year_2400, 0}), FileTime(nanoseconds::max()));
    EXPECT_EQ(to_file_time({-year_2400, 0}), FileTime(nanoseconds::min()));
    EXPECT_GT(to_file_time({year_2400, 0}), coarse_realtime_now());
}

struct WindowsTimeRow {
    const char* name;
    std::uint64_t ticks;  ///< 100-nanosecond ticks since 1601
    FileTime time;
};

class FromWindowsFileTime : public ::testing::TestWithParam<WindowsTimeRow> {};

TEST_P(FromWindowsFileTime, CountsFrom1970AndSaturates) {
    EXPECT_EQ(from_windows_file_time(GetParam().ticks), GetParam().time);
}

constexpr std::uint64_t k_1970 = 116'444'736'000'000'000ULL;
/// The most ticks on either side of 1970 that nanoseconds since 1970 hold.
constexpr std::uint64_t k_span = 92'233'720'368'547'758ULL;

INSTANTIATE_TEST_SUITE_P(
    Table, FromWindowsFileTime,
    ::testing::Values(
        WindowsTimeRow{"epoch", k_1970, FileTime(nanoseconds(0))},
        WindowsTimeRow{"a_tick_after", k_1970 + 1, FileTime(nanoseconds(100))},
        WindowsTimeRow{"a_tick_before", k_1970 - 1, FileTime(nanoseconds(-100))},
        WindowsTimeRow{"drop_time", k_1970 + 17'977'414'571'234'567ULL,
                       FileTime(nanoseconds(1'797'741'457'123'456'700LL))},
        WindowsTimeRow{"latest_kept", k_1970 + k_span,
                       FileTime(nanoseconds(9'223'372'036'854'775'800LL))},
        WindowsTimeRow{"past_the_latest", k_1970 + k_span + 1, FileTime(nanoseconds::max())},
        WindowsTimeRow{"far_future", ~std::uint64_t{0}, FileTime(nanoseconds::max())},
        WindowsTimeRow{"earliest_kept", k_1970 - k_span,
                       FileTime(nanoseconds(-9'223'372'036'854'775'800LL))},
        WindowsTimeRow{"before_the_earliest", k_1970 - k_span - 1, FileTime(nanoseconds::min())},
        WindowsTimeRow{"year_1601", 0, FileTime(nanoseconds::min())}),
    [](const ::testing::TestParamInfo<WindowsTimeRow>& row) { return row.param.name; });

}  // namespace
}  // namespace vesk
