#pragma once

namespace support {

/// How many processes a product and what it starts may run beyond those its user ran when it
/// started: far more than a correct product needs (the reference one starts a handful), far
/// fewer than would starve the user's other processes.
inline constexpr unsigned k_product_process_headroom = 256;

/// Lowers RLIMIT_NPROC, soft and hard, to the tasks (threads included, as the kernel counts
/// them) whose real user is ours, as this process's /proc shows them, plus `headroom`; a lower
/// limit already in force stays. In a PID namespace with a /proc of its own that count is what
/// the kernel counts in the namespace's user namespace; with the host's /proc the bound is
/// looser by the user's other tasks. Nothing for uid 0, which the kernel does not bound this way.
/// Async-signal-safe; gives 0 or the errno of what failed.
int bound_processes(unsigned headroom) noexcept;

}  // namespace support
