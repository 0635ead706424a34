#pragma once

#include <filesystem>

#include "native_file.hpp"

namespace vesk {

/// Takes an exclusive lock of the open file `file`, waiting while another process holds one,
/// again after a signal; the lock goes with the file when it is closed. On POSIX it is a `flock`
/// lock of the whole file, the kind the live context file's readers are told to take, which lock
/// records of fcntl do not exclude; on Windows a LockFileEx lock (see file_lock_windows.cpp).
/// Throws std::system_error naming `path`.
void lock_exclusive(NativeFile file, const std::filesystem::path& path);

}  // namespace vesk
