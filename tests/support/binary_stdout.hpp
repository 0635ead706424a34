#pragma once

namespace support {

/// Makes standard output carry bytes as they are written: on Windows a "\n" would become "\r\n"
/// in the C library's text mode; POSIX has no text mode. Call it before anything is written.
void make_stdout_binary();

}  // namespace support
