// The data directory's variables on POSIX: the environment's bytes as they are.

#include <cstdlib>

#include "data_paths.hpp"

namespace vesk {
namespace {

std::optional<std::string> non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

DataDirEnvironment DataDirEnvironment::from_process() {
    return {non_empty_variable("ZOR_HOME"), non_empty_variable("HOME"),
            non_empty_variable("USERPROFILE")};
}

}  // namespace vesk
