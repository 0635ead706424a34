// Reads memory at the address given as its argument (0 in the tests): an access violation, the
// crash a Windows parent sees as exit code 0xC0000005.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: crash_windows <address>\n", stderr);
        return 64;
    }
    // From the command line, so the compiler cannot see the address, and volatile, so the read
    // happens.
    const auto* volatile address = reinterpret_cast<const volatile int*>(
        static_cast<std::uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
    std::printf("read %d\n", *address);
    return 0;
}
