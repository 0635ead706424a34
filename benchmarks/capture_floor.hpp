#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace bench {

/// Bytes read by the bare capture loop, in one buffer of exactly their size.
struct CapturedBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

/// The floor of a capture: starts `writer` with `bytes` as its argument and its standard error on
/// a pipe of `pipe_capacity` bytes, reads the pipe to its end into one buffer reserved to `bytes`
/// beforehand (touched only by the reads), and reaps the writer. Throws std::system_error, and
/// std::runtime_error when the writer fails or the size read differs.
CapturedBuffer bare_capture(const std::filesystem::path& writer, std::size_t bytes,
                            int pipe_capacity);

/// Pipe capacity asked for by both sides of the capture comparison, as the suite's runner does.
inline constexpr int k_capture_pipe_capacity = 1 << 20;

}  // namespace bench
