#pragma once

#include "live_resources.hpp"

namespace support {

/// When this process is a child subreaper (become_child_subreaper), kills and reaps every child
/// of it that is not the live child of a run, and what those leave behind in turn. Called after
/// each run; does nothing otherwise. Never throws: a process it cannot reap is left alone.
void reap_orphans() noexcept;

/// Kills and reaps every child of this process, live runs' children included, and what they
/// leave behind in turn (as far as this process is their subreaper): for a process that is about
/// to end. The caller holds the registry's lock.
void kill_every_child(const live_resources::Lock& held) noexcept;

}  // namespace support
