#include "binary_stdout.hpp"

namespace support {

void make_stdout_binary() {
    // Nothing to do: POSIX streams are binary.
}

}  // namespace support
