#pragma once

// Helpers for vesk's own tests: a temporary sandbox, whole-file I/O, a snapshot of a directory
// tree, and a child-process runner for the built vesk executable.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.hpp"

namespace vesk::testing {

/// A fresh directory under the system's temporary directory, removed with its content when the
/// object goes away.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

  private:
    std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

/// Sets a file's modification time to `offset` from now (fine clock).
void shift_mtime(const std::filesystem::path& path, std::chrono::seconds offset);

/// Every entry below `root` with its type, size, mtime and (for regular files) content, so that
/// two snapshots compare equal exactly when nothing below `root` changed.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

/// Bodies of the undelivered messages of the spool at `db`, in id order; empty when it does not
/// exist.
std::vector<std::string> pending_bodies(const std::filesystem::path& db);

/// What a finished child left behind.
struct ChildResult {
    int exit_code = -1;  ///< exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    bool timed_out = false;  ///< it was killed at the safety-net limit
};

using EnvChanges = std::vector<std::pair<std::string, std::string>>;

/// A child process started with `argv` (argv[0] looked up in PATH) in `cwd`, with this
/// process's environment changed by `env` (an entry with an empty value removes the variable).
/// Its stdin is /dev/null. The destructor kills and reaps a child that is still running.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const EnvChanges& env = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    /// Collects output until stdout holds `text` or `limit` passes; whether it was seen.
    bool wait_for_stdout(std::string_view text, std::chrono::milliseconds limit);

    /// Collects output until `seen` holds for the output so far, the child's output ends or
    /// `limit` passes; whether `seen` held.
    bool wait_for_output(const std::function<bool(const ChildResult& so_far)>& seen,
                         std::chrono::milliseconds limit);

    /// Collects output until the child exits; kills it after `limit` (a safety net only).
    ChildResult finish(std::chrono::milliseconds limit);

  private:
    /// Reads whatever is ready (waiting up to `wait`); true when the child has exited.
    bool pump(std::chrono::milliseconds wait);
    void reap(bool kill_first);

    pid_t m_pid = -1;
    Fd m_out;
    Fd m_err;
    Fd m_pidfd;
    bool m_exited = false;
    ChildResult m_result;
};

/// The sandbox environment for `home`: HOME, USERPROFILE = home, ZOR_HOME = home/.zor.
EnvChanges sandbox_env(const std::filesystem::path& home);

/// The argv that runs the built vesk executable with `args`.
std::vector<std::string> vesk_argv(const std::vector<std::string>& args);

/// Runs a program to its end (k_safety_net).
ChildResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                        const EnvChanges& env = {});

/// Runs the built vesk to its end (k_safety_net).
ChildResult run_vesk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const EnvChanges& env);

}  // namespace vesk::testing
