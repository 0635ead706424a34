// The init program of this build's tree. Weak: a suite that is installed defines its own
// (tests/namespace_init_installed.cpp), the program installed beside it, which then replaces
// this definition when the suite is linked.

#include "namespace_init_program_path.hpp"

#include "namespace_init.hpp"

namespace support {

[[gnu::weak]] const char* namespace_init_program() noexcept {
    return NAMESPACE_INIT_PROGRAM_PATH;
}

}  // namespace support
