#pragma once

#include <system_error>

#include "child_process.hpp"

namespace support {

/// The error for a child that cannot be started: "cannot start '<program>'", with " in '<dir>'"
/// when the request names a working directory, and the errno's text.
inline std::system_error spawn_error(int code, const SpawnRequest& request) {
    std::string what = "cannot start '" + request.program.string() + "'";
    if (request.working_dir) {
        what += " in '" + request.working_dir->string() + "'";
    }
    return {code, std::generic_category(), what};
}

}  // namespace support
