#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace support {

/// The stack of a child that clone_sharing_memory starts: allocated before any clone, by a
/// process that may allocate, and left untouched, so that only the pages the child uses are ever
/// backed (nor does a fork copy any of it). Move-only.
class CloneStack {
  public:
    CloneStack();

    /// The highest address of the stack, aligned as the ABI wants it: stacks grow down.
    [[nodiscard]] void* top() const noexcept;

  private:
    std::unique_ptr<std::byte[]> m_bytes;
};

/// Starts a child that shares the caller's memory and runs `body(arg)` on `stack`, as
/// posix_spawn starts one (CLONE_VM | CLONE_VFORK): the caller is suspended until the child execs
/// or ends, so nothing of the caller's memory is copied, and the child may read it meanwhile.
/// `body` must exec or _exit, and make only async-signal-safe calls; it must not change memory
/// the caller still needs (its errno excepted, which the child shares). The caller blocks every
/// signal meanwhile, so no handler of its own runs in the child on its memory: the child starts
/// with every signal blocked and sets its own mask. The child ends with SIGCHLD, an ordinary
/// child that waitpid() reaps; the caller must be single-threaded or vouch that no other thread
/// touches what the child reads. `namespaces` (CLONE_NEW* flags) puts the child into new
/// namespaces, as clone_process does. Gives the child's id, or -1 with errno set.
/// Async-signal-safe.
[[nodiscard]] pid_t clone_sharing_memory(const CloneStack& stack, int (*body)(void*), void* arg,
                                         int namespaces = 0) noexcept;

}  // namespace support
