#pragma once

// How the file seams of the layer name an open file or directory without naming the platform's
// own types in what they declare: a descriptor on POSIX systems, a HANDLE on Windows.

#ifdef _WIN32
#include "unique_handle_windows.hpp"
#else
#include "unique_fd.hpp"
#endif

namespace support {

#ifdef _WIN32
/// An open file or directory, not owned: a HANDLE.
using NativeFile = HANDLE;
/// Sole owner of one open file or directory.
using UniqueFile = UniqueHandle;
#else
/// An open file or directory, not owned: a descriptor.
using NativeFile = int;
/// Sole owner of one open file or directory.
using UniqueFile = UniqueFd;
#endif

}  // namespace support
