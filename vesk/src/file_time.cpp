#include "file_time.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vesk {

FileTime to_file_time(const struct timespec& ts) {
    return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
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
    const auto since_epoch = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    struct tm utc {};
    if (::gmtime_r(&whole, &utc) == nullptr) {
        // Only years beyond the range of struct tm end here; show the raw count instead of
        // inventing a date.
        return fmt::format("@{}.{:09}", seconds.count(), nanos.count());
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       nanos.count());
}

}  // namespace vesk
