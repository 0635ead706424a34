#pragma once

// Injected failures and races of the file system calls that vesk makes, for what no test can
// cause from outside on a healthy disk (a sync or a cut back that fails with EIO, an fstat that
// fails, a lock that fails or that a signal interrupts, a file system that cannot reserve space,
// a read that returns less than asked, a write that stops part way) or cannot time from outside
// (a drop replaced between lstat and open, a file that grows during a read, a kill at a chosen
// byte of a write).
// The test executable that links system_call_faults_linux.cpp defines these calls itself, in
// front of the C library's: unarmed, each passes straight through to the C library; armed, it
// acts on a file whose path ends as given: for lstat and open the path it is called with, for
// the others the path of the descriptor.
//
// Only vesk_fault_tests links it, so that no other test runs through it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vesk::testing::faults {

/// The calls that can be armed. `count` is none: it is how many there are.
enum class Call : std::size_t {
    fstat,
    lstat,
    read,
    fdatasync,
    fsync,
    ftruncate,
    pread,
    pwrite,
    write,
    fallocate,
    flock,
    open,
    count
};

/// Makes the next `times` calls of `call` on a file whose path ends with `suffix` fail with
/// `error`, after the first `skip` such calls went through.
void arm(Call call, std::string suffix, int error, int times = 1, int skip = 0);

/// Makes every other call of `call` on a file whose path ends with `suffix` fail with `error`,
/// from the next one on, `times` times in all.
void arm_every_other(Call call, std::string suffix, int error, int times);

/// Makes every read, pread, pwrite or write (`call`) on a file whose path ends with `suffix`
/// transfer at most `bytes` bytes, as a signal or a slow device can make it.
void shorten(Call call, std::string suffix, std::size_t bytes);

/// Lets the reads, preads, pwrites or writes (`call`) on a file whose path ends with `suffix`
/// transfer `bytes` bytes in all from the next one on, as a disk that fills up does: the call
/// that reaches the limit transfers what is left of it, and every call after it fails with
/// `error`, or returns 0 with errno untouched when `error` is 0.
void stop_after(Call call, std::string suffix, std::size_t bytes, int error);

/// Runs `action` once, the moment the bytes that stop_after allows `call` are all transferred:
/// right after the call that transferred the last of them (before it returns), or right before
/// the next call when none were allowed. A test's child that SIGKILLs itself there dies with
/// exactly those bytes written.
void at_stop(Call call, std::function<void()> action);

/// Runs `action` once, right before the next call of `call` on a file whose path ends with
/// `suffix`, as a process that changes the file at that moment would.
void before_next(Call call, std::string suffix, std::function<void()> action);

/// Runs `action` once, right after the next call of `call` on a file whose path ends with
/// `suffix` returned (errno as that call left it is kept).
void after_next(Call call, std::string suffix, std::function<void()> action);

/// How many failures of `call` were injected since the last reset.
int injected(Call call);

/// Disarms every call and forgets what was recorded.
void reset();

/// The paths of the descriptors that fsync or fdatasync was called on and succeeded, in order,
/// since the last reset.
std::vector<std::string> synced();

/// Disarms on construction and on destruction, so that a test leaves nothing armed.
class Armed {
  public:
    Armed() { reset(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed() { reset(); }
};

}  // namespace vesk::testing::faults
