#pragma once

#include <cstdint>

#include "product_exec.hpp"
#include "shared_clone.hpp"

namespace support {

/// How the product ended, as the init of its namespace reaped it: one write on the status pipe.
struct ProductEnd {
    enum Kind : std::int32_t { exited = 1, signalled = 2 };
    Kind kind;
    std::int32_t value;  // the exit code, or the signal
    std::int64_t peak_memory_kib;
};

/// The init's ends of the pipes it shares with the runner.
struct InitChannels {
    int report;   // write: the product's reports (ExecPlan::exec)
    int status;   // write: one ProductEnd once the product has been reaped
    int control;  // read: one byte once the runner has written the identity maps; then its end
                  // (the runner closed it, or died) ends the init
    const Isolation* isolation;       // the namespaces the init was cloned into
    const CloneStack* product_stack;  // what the product runs on until its exec
};

/// The init of a product's PID namespace, in the child of the clone that made the namespace;
/// never returns. It dies with the thread that started it (PR_SET_PDEATHSIG), keeps only its
/// channels and the product's streams open, waits for the runner's byte, then starts the
/// product's parent, a process of ours that starts the product (`plan`) as posix_spawn would,
/// sharing its memory until the exec rather than copying it, waits for it and reports its end: so
/// the product's parent is alive while it runs and is not PID 1, and the product, which is not PID
/// 1 either, keeps ordinary signal semantics. The init reaps every process that ends in the
/// namespace (the product too, should its parent be killed before it, and then reports its end
/// itself), then waits for the control pipe to close and exits: the kernel then kills whatever is
/// left in the namespace, in any session or process group, traced or not. Only async-signal-safe
/// calls.
[[noreturn]] void run_namespace_init(const ExecPlan& plan, const InitChannels& channels) noexcept;

}  // namespace support
