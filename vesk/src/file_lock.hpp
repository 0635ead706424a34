#pragma once

#include <filesystem>

namespace vesk {

/// Takes an exclusive lock of the whole open file `fd`, waiting while another process holds one,
/// again after a signal; the lock goes with the last descriptor of that open file. It is a
/// `flock` lock, the kind the live context file's readers are told to take, which lock records
/// of fcntl do not exclude. Throws std::system_error naming `path`.
void lock_exclusive(int fd, const std::filesystem::path& path);

}  // namespace vesk
