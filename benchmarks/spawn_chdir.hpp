#pragma once

#include <spawn.h>

#include <filesystem>

namespace bench {

/// Adds to `actions` a change of the child's working directory to `dir`, made after the actions
/// before it and before the exec. Throws std::system_error.
void add_chdir_action(posix_spawn_file_actions_t& actions, const std::filesystem::path& dir);

}  // namespace bench
