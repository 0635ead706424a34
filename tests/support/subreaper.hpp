#pragma once

#include "live_resources.hpp"

namespace support {

/// Makes this process the reaper of every orphan among its descendants (Linux), instead of the
/// system's init, so that after each run Command can kill and reap what the run's child left
/// behind even outside its process group (a daemon that called setsid). A child in a PID
/// namespace of its own needs none of this: its orphans go to the namespace's init, and end with
/// it; the sweep is for children run without one (the fallback).
///
/// The sweep after a run takes every child of this process that is not the live child of another
/// run as the run's leftover. That holds while runs happen one after another (GoogleTest runs
/// cases one by one), and while nothing else in the process starts children of its own; call it
/// only in such a process. Throws std::system_error.
void become_child_subreaper();

/// When this process is a child subreaper, kills and reaps every child of it that is not the live
/// child of a run, and what those leave behind in turn, round after round until none is left,
/// for about two seconds at most. No wait blocks, and none is made holding the registry's lock.
/// Called after each run; does nothing otherwise. Never throws: a process it cannot reap within
/// the bound is left alone.
void reap_orphans() noexcept;

/// Kills and reaps every child of this process, live runs' children included, and what they
/// leave behind in turn (as far as this process is their subreaper): for a process that is about
/// to end; bounded in time like reap_orphans(), and no wait blocks. The caller holds the
/// registry's lock.
void kill_every_child(const live_resources::Lock& held) noexcept;

}  // namespace support
