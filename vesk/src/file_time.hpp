#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace vesk {

/// A file time or wall-clock reading with the nanosecond resolution of the kernel's timestamps.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// Converts a kernel timespec (st_mtim, clock_gettime) to a FileTime.
FileTime to_file_time(const struct timespec& ts);

/// Converts a Windows file time (100-nanosecond ticks since 1601-01-01 UTC) to a FileTime,
/// saturating outside the years FileTime spans, as to_file_time does.
FileTime from_windows_file_time(std::uint64_t ticks);

/// The coarse wall clock (CLOCK_REALTIME_COARSE): the clock the kernel stamps file modification
/// times with. A file written after this reading never carries an earlier time, which a fine
/// clock reading cannot promise (file times lag it by up to one tick).
FileTime coarse_realtime_now();

/// RFC 3339 in UTC with nanoseconds, e.g. "2026-12-20T04:37:37.123456789Z".
std::string rfc3339_utc(FileTime time);

}  // namespace vesk
