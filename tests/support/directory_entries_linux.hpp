#pragma once

// The names in a directory read by the raw getdents64 call into a buffer on the stack: no
// allocation and no C library state, so a process between clone and exec (or an init that never
// execs) may use it.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace support {

/// Calls `each(name)` for every entry of the open directory `dir` ("." and ".." included), until
/// the directory ends or a read of it fails. Async-signal-safe where `each` is.
template <typename Each>
void for_each_directory_entry(int dir, Each&& each) noexcept {
    // The records getdents64 fills in.
    struct Entry {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short size;
        unsigned char type;
        char name[1];
    };
    alignas(Entry) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            at += entry->size;
            each(static_cast<const char*>(entry->name));
        }
    }
}

}  // namespace support
