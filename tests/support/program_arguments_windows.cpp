// Windows: the arguments as CommandLineToArgvW splits the wide command line, which is how the C
// runtime splits it for main too, so both agree on where each argument ends.

// windows.h (through file_api_windows.hpp) first: shellapi.h needs its types.
// clang-format off
#include "file_api_windows.hpp"
#include <shellapi.h>
// clang-format on

#include "program_arguments.hpp"

namespace support {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Only allocation fails here: main's own arguments are all there is then.
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(windows::to_utf8(wide[i]));
    }
    // LocalFree fails only for a pointer it did not hand out.
    static_cast<void>(LocalFree(wide));
    return arguments;
}

}  // namespace support
