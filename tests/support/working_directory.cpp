/*
 * Looks up the current path, discards it, and turns a failed lookup into an exception.
 */
#include "working_directory.hpp"

#include <filesystem>
#include <system_error>

namespace support {

void require_working_directory() {
    std::error_code error;
    // This overload reports a failed lookup through `error`, so the throw below can add its own
    // hint.
    static_cast<void>(std::filesystem::current_path(error));
    if (error) {
        throw std::system_error(error,
                                "the current working directory cannot be found (was it "
                                "removed?)");
    }
}

}  // namespace support
