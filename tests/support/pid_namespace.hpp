#pragma once

#include <sys/types.h>

namespace support {

/// The clone flags that give a new process a PID namespace of its own: CLONE_NEWPID, and
/// CLONE_NEWUSER too when this process is not root, since only a user namespace of its own lets
/// an unprivileged process make one.
[[nodiscard]] int pid_namespace_flags() noexcept;

/// Whether pid_namespace_flags() include a user namespace, whose identity maps the parent writes.
[[nodiscard]] bool pid_namespace_needs_user_namespace() noexcept;

/// Creates a child the way fork() does, through the raw system call, with the extra clone
/// `flags`: 0 in the child, its id in the parent, -1 with errno set. Unlike fork(), no handler of
/// the C library runs; in a multi-threaded parent the child may use only async-signal-safe calls.
[[nodiscard]] pid_t clone_process(int flags) noexcept;

/// Maps this process's user and group, and only those, to themselves in the user namespace of
/// the child that /proc names `pid` ("<uid> <uid> 1", setgroups "deny", "<gid> <gid> 1"), so that a
/// process there sees the ids it has outside. Throws std::system_error naming the file it could not
/// write.
void write_identity_maps(pid_t pid);

/// Tries once to make a child in a PID namespace of its own (pid_namespace_flags()); the child
/// ends at once. False when the kernel refuses: a sysctl, a container's seccomp profile or a
/// distribution that restricts unprivileged user namespaces (EPERM, EINVAL, ENOSPC), or when the
/// identity maps cannot be written. Makes a process that is not root dumpable again when a change
/// of its ids (setpriv, su) left it not, since only then can it write its children's maps.
[[nodiscard]] bool probe_pid_namespace() noexcept;

}  // namespace support
