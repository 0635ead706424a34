#pragma once

// For tests of failures the kernel rarely gives: a forked child of the test installs a seccomp
// filter that makes chosen system calls fail with a chosen errno, then runs the code under test.
// A filter cannot be lifted, which is why it goes into a child of its own.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "test_helpers.hpp"

namespace support::testing {

/// A system call that fails with `error` instead of running; with `arg` set, only when that
/// argument's low 32 bits, masked with `mask`, equal `value` (a flag set: mask and value that
/// flag; flags exactly 0: mask ~0 and value 0).
struct RefusedCall {
    long call;
    int error;
    int arg = -1;
    std::uint32_t mask = 0;
    std::uint32_t value = 0;
};

/// Installs a filter that refuses `calls` in this process and in every process it starts.
inline bool refuse_calls(std::span<const RefusedCall> calls) {
    std::vector<sock_filter> program;
    for (const RefusedCall& refused : calls) {
        // One block each: load the call's number, skip the block unless it is this call (and
        // its argument matches), else refuse.
        const bool on_arg = refused.arg >= 0;
        const std::uint8_t to_next_block = on_arg ? 4 : 1;  // statements skipped
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                   static_cast<std::uint32_t>(refused.call), 0, to_next_block));
        if (on_arg) {
            // The low half of a 64-bit argument, on the little-endian machines we run on.
            program.push_back(BPF_STMT(
                BPF_LD | BPF_W | BPF_ABS,
                static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * refused.arg)));
            program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, refused.mask));
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused.value, 0, 1));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K,
                                   SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(refused.error)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

/// Exit code of run_refusing() when the filter could not be installed.
constexpr int k_no_filter = 77;
/// Runs `body` in a forked child under a filter refusing `calls`, as run_in_plain_child() runs
/// it: its exit code, k_no_filter, k_body_threw, 128 + a signal, or k_did_not_end.
template <typename Body>
int run_refusing(std::span<const RefusedCall> calls, std::chrono::milliseconds bound, Body&& body) {
    return run_in_plain_child(bound,
                              [&]() -> int { return refuse_calls(calls) ? body() : k_no_filter; });
}

}  // namespace support::testing
