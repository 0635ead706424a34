#pragma once

// Helpers for vesk's own tests: a temporary sandbox, whole-file I/O, a snapshot of a directory
// tree, and (child_run.hpp) a child-process runner for the built vesk executable.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_run.hpp"
#include "scratch_files.hpp"

namespace vesk::testing {

/// Sets a file's modification time to `offset` from now (fine clock).
void shift_mtime(const std::filesystem::path& path, std::chrono::seconds offset);

/// Every entry below `root` with its type, size, mtime and (for regular files) content, so that
/// two snapshots compare equal exactly when nothing below `root` changed.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

/// Bodies of the undelivered messages of the spool at `db`, in id order; empty when it does not
/// exist.
std::vector<std::string> pending_bodies(const std::filesystem::path& db);

/// The sandbox environment for `home`: HOME, USERPROFILE = home, ZOR_HOME = home/.zor.
EnvChanges sandbox_env(const std::filesystem::path& home);

}  // namespace vesk::testing
