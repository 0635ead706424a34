#pragma once

namespace support {

/// When this process is a child subreaper (become_child_subreaper), kills and reaps every child
/// of it that is not the live child of a run, and what those leave behind in turn. Called after
/// each run; does nothing otherwise. Never throws: a process it cannot reap is left alone.
void reap_orphans() noexcept;

}  // namespace support
