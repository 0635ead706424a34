#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "shared_clone.hpp"

namespace support {
namespace {

/// Enough for the steps before a product's exec, which keep their buffers on the stack (the
/// host view's paths, the device trees), with room to spare for the C library's exec.
constexpr std::size_t k_clone_stack_size = std::size_t{256} << 10;

}  // namespace

CloneStack::CloneStack()
    // Not zero-filled: a block this large comes straight from mmap, and stays unbacked until
    // the child's frames touch it.
    : m_bytes(std::make_unique_for_overwrite<std::byte[]>(k_clone_stack_size)) {}

void* CloneStack::top() const noexcept {
    const auto end = reinterpret_cast<std::uintptr_t>(m_bytes.get() + k_clone_stack_size);
    return reinterpret_cast<void*>(end & ~std::uintptr_t{15});
}

pid_t clone_sharing_memory(const CloneStack& stack, int (*body)(void*), void* arg,
                           int namespaces) noexcept {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // Only an invalid `how` fails: the mask is ours to set.
    ::sigprocmask(SIG_SETMASK, &all, &before);
    const pid_t child =
        ::clone(body, stack.top(), CLONE_VM | CLONE_VFORK | namespaces | SIGCHLD, arg);
    const int error = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return child;
}

}  // namespace support
