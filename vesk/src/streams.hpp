#pragma once

#include <cstdio>
#include <string_view>

namespace vesk {

/// Where a command writes its status lines (out) and its notes and errors (err).
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

/// Writes `line` and a line end to `stream` and flushes it, so that a process reading the pipe
/// sees each status line as soon as it is decided. Throws std::system_error when writing fails.
void write_line(std::FILE* stream, std::string_view line);

/// Writes `bytes` exactly and flushes. Throws std::system_error when writing fails.
void write_bytes(std::FILE* stream, std::string_view bytes);

}  // namespace vesk
