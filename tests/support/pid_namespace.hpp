#pragma once

#include <sys/types.h>

namespace support {

/// The namespaces and views a product's run gets, as far as the kernel allows them: probed once
/// (probe_isolation), the same for every run.
struct Isolation {
    /// The CLONE_NEW* flags the namespace's init is cloned with; 0 where no PID namespace can be
    /// made (the runner then falls back to process groups).
    int clone_flags = 0;
    /// Whether the flags include a user namespace, whose identity maps its init writes. Made
    /// also when the suite is root, so that the product holds no capability over the host.
    bool user_namespace = false;
    /// A mount namespace in which the product sees the host read-only but its writable
    /// directories, with a /dev of its own (HostView).
    bool host_view = false;
    /// A /proc of the product's PID namespace in that view.
    bool own_proc = false;
    /// A network namespace of its own, whose loopback the product's process brings up.
    bool network = false;
    /// IPC and UTS namespaces of its own.
    bool ipc = false;
    bool uts = false;
    /// Whether the process gives up every capability before its exec (for a product always,
    /// root included, with or without namespaces).
    bool drop_capabilities = false;
    /// The flags for a run of the project's own children that are not products (a trusted
    /// helper that may need root's capabilities, such as one that changes its ids): a PID
    /// namespace, with a user namespace only where the suite is not root; 0 where none can be
    /// made.
    int plain_clone_flags = 0;

    [[nodiscard]] bool pid_namespace() const noexcept { return clone_flags != 0; }
};

/// What the runner leaves out on purpose (the test-only switch), for probe_isolation.
struct IsolationRefusals {
    bool namespaces = false;      // no namespace at all: the process-group fallback
    bool user_namespace = false;  // no user namespace (for root: capabilities dropped instead)
    bool mounts = false;          // no mount namespace, so no read-only view of the host
};

/// Tries the namespaces one by one in children that end at once: a PID namespace with a user
/// namespace first (for root too), for root without one where that is refused, then a mount
/// namespace with the read-only view of the host entered in it, IPC, UTS and network
/// namespaces; keeps what works. A kernel that refuses one still gives the rest (EPERM, EINVAL,
/// ENOSPC, EUSERS from clone; a mount step refused in a container). Makes a process that is not
/// root dumpable again when a change of its ids (setpriv, su) left it not, since only then can it
/// write its children's maps.
[[nodiscard]] Isolation probe_isolation(const IsolationRefusals& refused) noexcept;

/// Creates a child the way fork() does, through the raw system call, with the extra clone
/// `flags`: 0 in the child, its id in the parent, -1 with errno set. Unlike fork(), no handler of
/// the C library runs; in a multi-threaded parent the child may use only async-signal-safe calls.
[[nodiscard]] pid_t clone_process(int flags) noexcept;

/// Maps this process's user and group, and only those, to themselves in the user namespace of
/// the child that /proc names `pid` ("<uid> <uid> 1", setgroups "deny", "<gid> <gid> 1"), so that a
/// process there sees the ids it has outside. Throws std::system_error naming the file it could not
/// write.
void write_identity_maps(pid_t pid);

/// The texts of write_identity_maps, formatted before a clone whose child writes them into its
/// own /proc/self (a child that may not allocate): "<uid> <uid> 1\n" and "<gid> <gid> 1\n".
struct IdentityMaps {
    char uid_map[32];
    char gid_map[32];
};

/// The identity maps of this process's effective user and group.
[[nodiscard]] IdentityMaps identity_maps_of_caller() noexcept;

}  // namespace support
