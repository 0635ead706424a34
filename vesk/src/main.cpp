// The vesk executable: gathers argv, the current directory and the environment, and hands them
// to the library.

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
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
