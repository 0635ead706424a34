#pragma once

#include <sys/types.h>

#include <cstdint>

#include "product_end.h"
#include "product_exec.hpp"
#include "shared_clone.hpp"

namespace support {

/// How the product ended, as its parent or the init of its namespace reaped it: one write on the
/// status pipe, by the init program.
struct ProductEnd : product_end_record {
    enum Kind : std::int32_t { exited = product_end_exited, signalled = product_end_signalled };
};

/// What the init of a product's namespace is started with: the pipes it shares with the runner,
/// the namespaces it is cloned into, and what its processes run on until their exec.
struct InitStart {
    const ExecPlan* plan;
    int report;   // write: the product's reports (ExecPlan::exec), and an error of the init's
    int status;   // write: one ProductEnd once the product has been reaped
    int control;  // read: its end (the runner closed it, or died) ends the init
    const Isolation* isolation;       // the namespaces the init is cloned into
    const IdentityMaps* maps;         // written by the init itself; null without a user namespace
    const CloneStack* init_stack;     // what the init runs on until its exec
    const CloneStack* parent_stack;   // what the product's parent runs on until its exec
    const CloneStack* product_stack;  // what the product runs on until its exec
};

/// Starts the init of a product's PID namespace, cloned into the namespaces of `start.isolation`
/// and sharing the caller's memory until it execs the init program: no copy of the runner is
/// made for it, nor for the product's parent or the product, which it starts the same way. The
/// caller is suspended until then, by which time the product has been started too.
///
/// The init dies with the thread that started it (PR_SET_PDEATHSIG), writes its own identity
/// maps, keeps only its channels and the product's streams open, starts the product's parent, a
/// process of ours that starts the product (`plan`) and then execs the init program in its
/// parent role: so the product's parent is alive while it runs and is not PID 1, and the
/// product, which is not PID 1 either, keeps ordinary signal semantics. Then the init execs the
/// init program in its init role (see namespace_init_main_linux.c), which reaps every process
/// that ends in the namespace and ends with the control pipe. A step that fails before the
/// product's exec sends its errno on the report pipe. What the three read of our memory (`start`,
/// the plan, its request) belongs to the calling thread, as clone_sharing_memory asks of a
/// multi-threaded caller. Gives the init's id, or -1 with errno set.
[[nodiscard]] pid_t start_namespace_init(const InitStart& start) noexcept;

/// The path of the init program this build runs, fixed when it is built.
[[nodiscard]] const char* namespace_init_program() noexcept;

}  // namespace support
