#pragma once

#include <span>
#include <string>

namespace support {

/// The signals whose default action ends the process and that a program can catch: each of them
/// gets the interrupt clean-up (HUP, INT, TERM, QUIT, PIPE, USR1, USR2, ALRM, XCPU, XFSZ, VTALRM,
/// PROF, SYS, TRAP, the platform's own, on Linux PWR, IO and STKFLT, and every real-time signal
/// from SIGRTMIN to SIGRTMAX). Only SEGV, BUS, FPE and ILL are left out: they report a fault of
/// the thread that gets them.
std::span<const int> clean_up_signals();

/// A short name of `sig` that fits a test's name: its abbreviation ("HUP"), or for a real-time
/// signal, which has none, "RTMIN", "RTMIN_<n>" for SIGRTMIN + n, and "RTMAX".
[[nodiscard]] std::string signal_name(int sig);

/// Makes each of clean_up_signals() clean up before the process ends: every PID namespace and
/// every child process group started by Command is killed, so is every other child of this
/// process (a daemon a product left behind, re-parented to us as its subreaper), within a bound of
/// time and never blocking on one, every run's pids cgroup and every TempDir is removed, then the
/// signal's default action ends the process as it would have without this. A signal that was ignored when
/// this is called (under nohup, say) stays ignored.
///
/// Call it first thing in main, before any other thread exists: it blocks the signals sent to the
/// process in the calling thread, every thread started later inherits that mask, and one thread
/// of its own waits for them. SIGPIPE and SIGXFSZ come to the thread whose write caused them, so
/// they are caught there and passed on to that thread instead. Children are started with an empty
/// mask and default dispositions, so they still get every signal. Calling it again does nothing.
/// Throws std::system_error (the thread cannot be started, say).
///
/// On Windows the interrupts are the console's events (Ctrl+C, Ctrl+Break, the console closing,
/// logoff, shutdown), taken by a handler of SetConsoleCtrlHandler: it ends the job object of
/// every run in progress, and with it everything the run's child started, then lets the system
/// end the process as it would have without it.
void install_interrupt_cleanup();

}  // namespace support
