/*
 * Copies main's arguments byte for byte, unconverted.
 */
#include "program_arguments.hpp"

namespace support {

std::vector<std::string> program_arguments(int argc, char** argv) {
    // The range stops before argv[argc], a null pointer.
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace support
