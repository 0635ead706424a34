#pragma once

// Injected failures of the file system calls that vesk's append makes, for failures that no
// test can cause from outside on a healthy disk (a sync or a cut back that fails with EIO, an
// fstat that fails, a file system that cannot reserve space). The test executable that links
// system_call_faults_linux.cpp defines these calls itself, in front of the C library's: unarmed,
// each passes straight through to the C library; armed, it fails for a descriptor whose file name
// ends as given.
//
// Only vesk_fault_tests links it, so that no other test runs through it.

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::testing::faults {

enum class Call { fstat, fdatasync, fsync, ftruncate, pread, pwrite, fallocate };

/// Makes the next `times` calls of `call` on a descriptor whose file's path ends with `suffix`
/// fail with `error`, after the first `skip` such calls went through.
void arm(Call call, std::string suffix, int error, int times = 1, int skip = 0);

/// Makes every pread or pwrite (`call`) on a file whose path ends with `suffix` transfer at most
/// `bytes` bytes, as a signal or a slow device can make it.
void shorten(Call call, std::string suffix, std::size_t bytes);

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
