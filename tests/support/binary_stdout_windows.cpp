#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "binary_stdout.hpp"

namespace support {

void make_stdout_binary() {
    // Fails only for a descriptor that is not open, which leaves nothing to translate either.
    static_cast<void>(_setmode(_fileno(stdout), _O_BINARY));
}

}  // namespace support
