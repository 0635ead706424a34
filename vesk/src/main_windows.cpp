// The vesk executable on Windows: the command line comes from its wide form, as UTF-8 (main's
// narrow argv is in the ANSI code page, which cannot hold every argument), and both outputs are
// binary, so that a status line ends in "\n" and a download prints the very bytes it appended.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app.hpp"
#include "windows_text.hpp"

namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* block) const noexcept { LocalFree(block); }
};

/// The arguments after the program's name, as UTF-8, split as CommandLineToArgvW splits them.
std::vector<std::string> utf8_arguments() {
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalFreeDeleter> wide(
        CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        args.push_back(vesk::utf8_from_wide(wide.get()[i]));
    }
    return args;
}

}  // namespace

int main() {
    // A failure leaves text mode, where "\n" is written as "\r\n": nothing else differs.
    static_cast<void>(_setmode(_fileno(stdout), _O_BINARY));
    static_cast<void>(_setmode(_fileno(stderr), _O_BINARY));
    const std::vector<std::string> owned = utf8_arguments();
    const std::vector<std::string_view> args(owned.begin(), owned.end());
    std::error_code ec;
    std::filesystem::path work_dir = std::filesystem::current_path(ec);
    if (ec) {
        std::fprintf(stderr, "vesk: cannot read the current directory: %s\n", ec.message().c_str());
        return 1;
    }
    const vesk::ProcessContext context{std::move(work_dir),
                                       vesk::DataDirEnvironment::from_process()};
    return vesk::run_vesk(args, context, vesk::Streams{stdout, stderr});
}
