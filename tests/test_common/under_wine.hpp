#pragma once

// Whether a test program runs under Wine rather than on Windows itself: for the few tests whose
// subject Wine does not give (an access list it does not keep) or where it has been seen to
// misbehave. Always false off Windows.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace test_common {

inline bool under_wine() noexcept {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' has no such function.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace test_common
