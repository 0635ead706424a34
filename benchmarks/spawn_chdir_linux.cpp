// POSIX.1-2008 has no spawn action that changes the working directory; the C library's own does.

#include <spawn.h>

#include <system_error>

#include "spawn_chdir.hpp"

namespace bench {

void add_chdir_action(posix_spawn_file_actions_t& actions, const std::filesystem::path& dir) {
    if (const int error = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        error != 0) {
        throw std::system_error(error, std::generic_category(), "chdir action");
    }
}

}  // namespace bench
