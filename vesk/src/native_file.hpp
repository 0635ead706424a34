#pragma once

// The operating system's name for an open file, as the seams that act on one (the lock, the
// space reservation) take it: a descriptor on POSIX, a HANDLE on Windows. Spelled without the
// system headers, so that the seams' own headers need none.

#include <cstdint>

namespace vesk {

#ifdef _WIN32
using NativeFile = void*;  ///< a HANDLE
#else
using NativeFile = int;  ///< a file descriptor
#endif

/// A position or a length in a file, in bytes.
using FileOffset = std::int64_t;

}  // namespace vesk
