#pragma once

// For tests of failures the kernel rarely gives: a forked child of the test installs a seccomp
// filter that makes chosen system calls fail with a chosen errno (or wait for a supervisor of
// the test's, which decides each), then runs the code under test. A filter cannot be lifted,
// which is why it goes into a child of its own.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
/// flag; flags exactly 0: mask ~0 and value 0), or with `at_least`, are `value` or more.
struct RefusedCall {
    long call;
    int error;
    int arg = -1;
    std::uint32_t mask = 0;
    std::uint32_t value = 0;
    bool at_least = false;
};

/// A filter program that returns `action(call)` for each call of `calls` (and its argument
/// matching), and lets every other call run.
template <typename Action>
std::vector<sock_filter> filter_program(std::span<const RefusedCall> calls, Action&& action) {
    std::vector<sock_filter> program;
    for (const RefusedCall& call : calls) {
        // One block each: load the call's number, skip the block unless it is this call (and
        // its argument matches), else return the call's action.
        const bool on_arg = call.arg >= 0;
        const std::uint8_t to_next_block = on_arg ? 4 : 1;  // statements skipped
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.call),
                                   0, to_next_block));
        if (on_arg) {
            // The low half of a 64-bit argument, on the little-endian machines we run on.
            program.push_back(
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * call.arg)));
            program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, call.mask));
            const auto compare = static_cast<std::uint16_t>(call.at_least ? BPF_JGE : BPF_JEQ);
            program.push_back(BPF_JUMP(BPF_JMP | compare | BPF_K, call.value, 0, 1));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action(call)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

/// Installs a filter that refuses `calls` in this process and in every process it starts.
inline bool refuse_calls(std::span<const RefusedCall> calls) {
    std::vector<sock_filter> program = filter_program(calls, [](const RefusedCall& refused) {
        return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(refused.error);
    });
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

/// Installs a filter that makes each of `calls` (their `error` aside) wait for a supervisor,
/// which answers it through the descriptor returned (SECCOMP_IOCTL_NOTIF_RECV and _SEND); -1
/// where the kernel takes no such filter. It holds the calling thread, the threads it starts
/// later and the processes it starts: a supervisor thread started before it runs free.
inline int hold_calls(std::span<const RefusedCall> calls) {
    std::vector<sock_filter> program =
        filter_program(calls, [](const RefusedCall&) { return SECCOMP_RET_USER_NOTIF; });
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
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
