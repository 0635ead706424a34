#pragma once

namespace support {

/// The capacity of a new pipe.
inline constexpr int k_default_pipe_capacity = 1 << 16;

/// Asks for a larger pipe buffer, so that a large output takes fewer reads. Only a speed-up:
/// where the system refuses (over the user's limit, or no such call) the pipe works as before.
void enlarge_pipe(int fd, int capacity) noexcept;

/// How many bytes the pipe `fd` holds now; 0 also where the system cannot tell (the call
/// refused), so that the caller learns by a small read whether bytes are there or the pipe is at
/// its end.
[[nodiscard]] int pipe_pending_bytes(int fd) noexcept;

}  // namespace support
