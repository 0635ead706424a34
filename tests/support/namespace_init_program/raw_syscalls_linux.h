/* System calls without a C library, for the freestanding init program: each gives the kernel's
 * result as it stands, a negative errno on failure. */
#ifndef SUPPORT_RAW_SYSCALLS_LINUX_H
#define SUPPORT_RAW_SYSCALLS_LINUX_H

#include <asm/unistd.h>

#if defined(__x86_64__)

static inline long raw_syscall4(long number, long a, long b, long c, long d) {
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

#elif defined(__aarch64__)

static inline long raw_syscall4(long number, long a, long b, long c, long d) {
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

#else
#error "the init program knows the system call convention of x86-64 and AArch64 only"
#endif

static inline long raw_syscall3(long number, long a, long b, long c) {
    return raw_syscall4(number, a, b, c, 0);
}

#endif
