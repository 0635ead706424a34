#pragma once

// What the tiny children that run on both platforms need from each: outputs that carry exactly
// the bytes written (Windows' C runtime writes "\n" as "\r\n" on a stream in text mode), and a
// wait for ever without POSIX's pause().

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace child {

inline void binary_outputs() {
#ifdef _WIN32
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
}

[[noreturn]] inline void wait_for_ever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace child
