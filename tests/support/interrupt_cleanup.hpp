#pragma once

namespace support {

/// Makes an interrupt (SIGINT, SIGTERM, SIGHUP) clean up before the process ends: every child
/// process group started by Command is killed and every TempDir is removed, then the signal's
/// default action ends the process as it would have without this.
///
/// Call it first thing in main, before any other thread exists: it blocks those signals in the
/// calling thread, every thread started later inherits that mask, and one thread of its own
/// waits for them. Children are started with an empty mask, so they still get these signals.
/// Calling it again does nothing. Throws std::system_error.
void install_interrupt_cleanup();

/// Makes this process the reaper of every orphan among its descendants (Linux), instead of the
/// system's init, so that after each run Command can kill and reap what the run's child left
/// behind even outside its process group (a daemon that called setsid).
///
/// The sweep after a run takes every child of this process that is not the live child of another
/// run as the run's leftover. That holds while runs happen one after another (GoogleTest runs
/// cases one by one), and while nothing else in the process starts children of its own; call it
/// only in such a process. Throws std::system_error.
void become_child_subreaper();

}  // namespace support
