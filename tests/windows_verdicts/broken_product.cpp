// A stand-in for vesk with one fault, chosen when it is built (BROKEN_PRODUCT_FAULT), for the
// suite to fail under Wine:
//   1  exits 1 whatever it is asked, and says so on standard error;
//   2  exits 0 having done nothing: no spool, no output, no context file;
//   3  crashes: reads address 0, an access violation (exit code 0xC0000005 to a Windows parent).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef BROKEN_PRODUCT_FAULT
#error "BROKEN_PRODUCT_FAULT must name the fault"
#endif

int main(int /*argc*/, char** argv) {
#if BROKEN_PRODUCT_FAULT == 1
    static_cast<void>(argv);
    std::fputs("broken product: refusing every command\n", stderr);
    return 1;
#elif BROKEN_PRODUCT_FAULT == 2
    static_cast<void>(argv);
    return 0;
#elif BROKEN_PRODUCT_FAULT == 3
    // The address is 0, parsed from the empty end of the program's own name, so that the
    // compiler cannot see it; volatile, so the read happens.
    const char* empty = argv[0] + std::strlen(argv[0]);
    const auto* volatile address = reinterpret_cast<const volatile int*>(
        static_cast<std::uintptr_t>(std::strtoull(empty, nullptr, 10)));
    std::printf("read %d\n", *address);
    return 0;
#else
#error "BROKEN_PRODUCT_FAULT names no fault"
#endif
}
