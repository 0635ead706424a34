// The init program of an installed suite: the one `cmake --install` puts beside it, by the path
// fixed from the install prefix when the suite is built. Replaces the layer's weak default, the
// copy in the build tree, which an installed suite must not need.

#include "namespace_init.hpp"
#include "namespace_init_installed_path.hpp"

namespace support {

const char* namespace_init_program() noexcept {
    return NAMESPACE_INIT_INSTALLED_PATH;
}

}  // namespace support
