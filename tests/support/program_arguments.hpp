#pragma once

#include <string>
#include <vector>

namespace support {

/// The program's arguments (its name first) as UTF-8: on POSIX systems as main was given them;
/// on Windows from the wide command line, since main's are in the ANSI code page, which cannot
/// carry every name a path may hold.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace support
