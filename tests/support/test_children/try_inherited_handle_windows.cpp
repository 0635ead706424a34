// Tells whether the handle value given as its argument names an event it inherited, one that
// the parent left signalled: prints "inherited" or "not inherited". A value that names nothing,
// or some other object, is not the event.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "portable_child.hpp"

int main(int argc, char** argv) {
    child::binary_outputs();
    if (argc != 2) {
        std::fputs("usage: try_inherited_handle_windows <handle value>\n", stderr);
        return 64;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is passed as its number.
    HANDLE handle =
        reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(argv[1], nullptr, 10)));
    DWORD flags = 0;
    // Only an event can be reset; only a signalled one is seen as such right after.
    const bool event = GetHandleInformation(handle, &flags) &&
                       WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 && ResetEvent(handle) &&
                       SetEvent(handle);
    std::printf(event ? "inherited\n" : "not inherited\n");
    return 0;
}
