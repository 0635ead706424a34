// The append's exclusive lock on Windows: LockFileEx of one byte far past any end a live context
// file reaches. Windows byte-range locks are mandatory, so a lock of the file's content would
// make every other process's reads and writes of it fail while an append runs; a lock of a byte
// that holds no data excludes the other holders of the same lock and nothing else, which is what
// flock gives on POSIX. A reader that wants to see the file between appends only takes a shared
// LockFileEx lock of the same byte (offset k_lock_offset, length 1).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "file_lock.hpp"
#include "windows_text.hpp"

namespace vesk {
namespace {

/// The locked byte: the last one a 63-bit offset names, far past any file a disk holds.
constexpr std::uint64_t k_lock_offset = 0x7FFF'FFFF'FFFF'FFFEULL;

}  // namespace

void lock_exclusive(NativeFile file, const std::filesystem::path& path) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(k_lock_offset & 0xFFFF'FFFFULL);
    at.OffsetHigh = static_cast<DWORD>(k_lock_offset >> 32);
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits while another handle holds the byte. The
    // lock goes when the handle is closed, as a flock lock goes with its open file.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) == 0) {
        throw_last_error("lock", path);
    }
}

}  // namespace vesk
