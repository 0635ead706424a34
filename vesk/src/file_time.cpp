#include "file_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <system_error>

namespace vesk {

FileTime to_file_time(const struct timespec& ts) {
    // A file's time can be set to any second (touch -d 2400-01-01); FileTime's nanoseconds only
    // span the years 1677 to 2262. Outside that, saturate: the order against any start time is
    // still right, where an overflow would wrap a far-future drop into the past.
    using Nanos = std::chrono::nanoseconds;
    constexpr auto k_max_seconds = std::chrono::floor<std::chrono::seconds>(Nanos::max()).count();
    constexpr auto k_min_seconds = std::chrono::ceil<std::chrono::seconds>(Nanos::min()).count();
    if (ts.tv_sec >= k_max_seconds) {
        return FileTime(Nanos::max());
    }
    if (ts.tv_sec < k_min_seconds) {
        return FileTime(Nanos::min());
    }
    return FileTime(std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec));
}

FileTime from_windows_file_time(std::uint64_t ticks) {
    // 1601 to 1970: 369 years, 89 of them leap years.
    constexpr std::uint64_t k_ticks_to_1970 = 116'444'736'000'000'000ULL;
    constexpr std::uint64_t k_nanos_per_tick = 100;
    using Nanos = std::chrono::nanoseconds;
    constexpr auto k_max_ticks =
        static_cast<std::uint64_t>(Nanos::max().count()) / k_nanos_per_tick;
    constexpr auto k_min_ticks = static_cast<std::uint64_t>(
        -(Nanos::min().count() / static_cast<std::int64_t>(k_nanos_per_tick)));
    if (ticks >= k_ticks_to_1970) {
        const std::uint64_t after = ticks - k_ticks_to_1970;
        return after > k_max_ticks
                   ? FileTime(Nanos::max())
                   : FileTime(Nanos(static_cast<std::int64_t>(after * k_nanos_per_tick)));
    }
    const std::uint64_t before = k_ticks_to_1970 - ticks;
    return before > k_min_ticks
               ? FileTime(Nanos::min())
               : FileTime(Nanos(-static_cast<std::int64_t>(before * k_nanos_per_tick)));
}

FileTime coarse_realtime_now() {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "clock_gettime(CLOCK_REALTIME_COARSE)");
    }
    return to_file_time(ts);
}

std::string rfc3339_utc(FileTime time) {
    // Split the count itself: rounding down to whole seconds and converting those back to
    // nanoseconds would overflow near the ends of the range.
    constexpr std::int64_t k_per_second = 1'000'000'000;
    const std::int64_t count = time.time_since_epoch().count();
    std::int64_t seconds = count / k_per_second;
    std::int64_t nanos = count % k_per_second;
    if (nanos < 0) {
        nanos += k_per_second;
        --seconds;
    }
    // The calendar of std::chrono, not gmtime_r: it is in every C++20 library, and every second
    // a FileTime can hold (the years 1677 to 2262) has a date in it.
    using namespace std::chrono;
    const sys_seconds whole{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> clock{whole - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       nanos);
}

}  // namespace vesk
