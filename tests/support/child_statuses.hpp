#pragma once

namespace support {

/// Gives SIGCHLD its default disposition back when whoever started us left it ignored, as a
/// disposition survives exec: the kernel would then reap our children itself, and no run could
/// learn how its program ended. A handler of the process's own is left alone. Throws
/// std::system_error when the disposition cannot be read or set.
void keep_child_statuses();

}  // namespace support
