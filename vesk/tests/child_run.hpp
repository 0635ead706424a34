#pragma once

// vesk's tests start the built vesk (and now and then another program) as a child through the
// suite's runner: each child in a PID namespace of its own where the system offers one (else in
// a process group of its own), whose end ends whatever the child left.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "running_command.hpp"

namespace vesk::testing {

/// What a finished child left behind.
struct ChildResult {
    std::optional<int> exit_code;    ///< present only when the child exited by itself
    std::optional<int> term_signal;  ///< the signal that ended it, when one did
    std::string out;
    std::string err;
    bool timed_out = false;  ///< it was killed at the safety-net limit
};

/// What a running child has written so far.
struct OutputSoFar {
    const std::string& out;
    const std::string& err;
};

using EnvChanges = std::vector<std::pair<std::string, std::string>>;

/// Where a child runs. `contained`: in a PID namespace of its own where the system offers one.
/// `direct`: our own child in a process group of its own, for a test that kills it at a chosen
/// moment: a kill of a namespace reaches the child only once the namespace's init has gone
/// through its own exit, which under a sanitizer takes milliseconds.
enum class Placement { contained, direct };

/// A child process started with `argv` (argv[0] looked up in PATH when it names no directory)
/// in `cwd`, with this process's environment changed by `env` (an entry with an empty value
/// removes the variable). Its standard input is empty. The destructor kills a child that is
/// still running, with whatever it started, and reaps it.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const EnvChanges& env = {}, Placement placement = Placement::contained);

    /// Collects output until stdout holds `text` or `limit` passes; whether it was seen.
    bool wait_for_stdout(std::string_view text, std::chrono::milliseconds limit);

    /// Collects output until `seen` holds for the output so far, the child's output ends or
    /// `limit` passes; whether `seen` held.
    bool wait_for_output(const std::function<bool(const OutputSoFar& so_far)>& seen,
                         std::chrono::milliseconds limit);

    /// Collects output until the child exits; kills it after `limit` (a safety net only). Call
    /// once, last.
    ChildResult finish(std::chrono::milliseconds limit);

  private:
    support::RunningCommand m_run;
};

/// The argv that runs the built vesk executable with `args`.
std::vector<std::string> vesk_argv(const std::vector<std::string>& args);

/// Runs a program to its end (k_safety_net).
ChildResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                        const EnvChanges& env = {});

/// Runs the built vesk to its end (k_safety_net).
ChildResult run_vesk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const EnvChanges& env);

}  // namespace vesk::testing
