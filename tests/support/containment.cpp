#include "containment.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "pid_namespace.hpp"
#include "pids_cgroup.hpp"
#include "process_bound.hpp"
#include "sandbox_fs.hpp"
#include "write_confinement.hpp"

namespace support {

const Isolation& isolation() noexcept {
    // Probed at the first run, before any product starts; what the kernel allows does not change
    // under the suite.
    static const Isolation probed = probe_isolation(
        IsolationRefusals{containment_switched_off("namespaces"), containment_switched_off("user"),
                          containment_switched_off("mounts")});
    return probed;
}

Isolation run_isolation(bool namespaces, bool product) noexcept {
    Isolation in_force;
    if (product) {
        if (namespaces) {
            in_force = isolation();
        }
        in_force.drop_capabilities = true;
        return in_force;
    }
    if (namespaces) {
        // Decided at each run, not at the probe: a process that changed its ids since (a test
        // that becomes an ordinary user) needs a user namespace where root did not.
        const Isolation& probed = isolation();
        if (::geteuid() == 0) {
            in_force.clone_flags = probed.plain_clone_flags;
        } else if (probed.user_namespace) {
            in_force.clone_flags = CLONE_NEWPID | CLONE_NEWUSER;
        }
        in_force.user_namespace = (in_force.clone_flags & CLONE_NEWUSER) != 0;
        // In a user namespace of its own the child holds every capability there: given up, the
        // steps before its exec are checked as the user's own.
        in_force.drop_capabilities = in_force.user_namespace;
    }
    return in_force;
}

bool pid_namespaces_available() noexcept {
    return isolation().pid_namespace();
}

WriteLayers write_layers() noexcept {
    return WriteLayers{landlock_abi(), isolation().host_view};
}

namespace {

/// "IPC, UTS and network namespaces", or which of them the kernel gave.
std::string other_namespaces(const Isolation& in_force) {
    std::string names;
    for (const auto& [have, name] : {std::pair{in_force.ipc, "IPC"}, std::pair{in_force.uts, "UTS"},
                                     std::pair{in_force.network, "network"}}) {
        if (have) {
            names += names.empty() ? name : std::string(", ") + name;
        }
    }
    return names;
}

std::string namespaces_summary(const Isolation& in_force) {
    if (!in_force.pid_namespace()) {
        return containment_switched_off("namespaces")
                   ? "products run in process groups of their own (PID namespaces switched off)"
                   : "products run in process groups of their own (no PID namespaces here)";
    }
    std::string summary = "products run in PID namespaces of their own";
    if (in_force.user_namespace) {
        summary += " (with user namespaces)";
    } else {
        summary += containment_switched_off("user")
                       ? " (user namespaces switched off: capabilities dropped)"
                       : " (no user namespaces here: capabilities dropped)";
    }
    if (const std::string others = other_namespaces(in_force); !others.empty()) {
        summary += " and " + others + " namespaces";
    }
    if (in_force.host_view) {
        summary += in_force.own_proc
                       ? "; the host is read-only to them, with a /dev and /proc of their own"
                       : "; the host is read-only to them, with a /dev of their own (the host's "
                         "/proc: no /proc of their own here)";
    } else {
        summary += containment_switched_off("mounts")
                       ? "; the host is not read-only to them (mount namespaces switched off)"
                       : "; the host is not read-only to them (no mount namespace here)";
    }
    return summary;
}

}  // namespace

std::string process_bound_summary(std::optional<CgroupVersion> cgroup, bool root,
                                  bool pid_namespace) {
    const std::string most = std::to_string(k_product_process_headroom);
    if (cgroup) {
        return "at most " + most +
               " processes in the tree of each product (a pids cgroup of its own, " +
               (*cgroup == CgroupVersion::v2 ? "cgroup v2)" : "cgroup v1)");
    }
    const std::string no_cgroup =
        containment_switched_off("pids") ? "pids cgroups switched off" : "no pids cgroup here";
    if (!root) {
        return "at most " + most + " processes more than their user runs (RLIMIT_NPROC), " +
               no_cgroup;
    }
    // The kernel never applies RLIMIT_NPROC to uid 0: only the end at the limit holds.
    return "no bound on their number of processes (root is exempt from RLIMIT_NPROC, " + no_cgroup +
           "): what a product starts ends with " +
           (pid_namespace ? "its PID namespace" : "its process group and the sweep of orphans") +
           " at its limit";
}

std::string containment_summary() {
    const Isolation& in_force = isolation();
    std::string summary =
        namespaces_summary(in_force) + "; " + sandbox_fs_summary() + "; " +
        process_bound_summary(pids_cgroup_available(), ::getuid() == 0, in_force.pid_namespace());
    if (const int abi = landlock_abi(); abi > 0) {
        // Named, so that a reader knows what a product could still reach on this kernel.
        const std::string open = landlock_open_channels(abi);
        summary += "; writes are confined to the sandbox (Landlock ABI " + std::to_string(abi) +
                   (open.empty() ? "; so are TCP, device ioctls, signals and Unix sockets)"
                                 : "; not confined by Landlock: " + open + ")");
    } else {
        summary += containment_switched_off("landlock")
                       ? "; writes are not confined (Landlock switched off)"
                       : "; writes are not confined (no Landlock here)";
    }
    return summary;
}

}  // namespace support
