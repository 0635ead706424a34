#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "data_paths.hpp"
#include "streams.hpp"

namespace vesk {

/// The process-wide facts a command depends on, gathered by main().
struct ProcessContext {
    std::filesystem::path work_dir;  ///< the current directory
    DataDirEnvironment environment;
};

/// Runs the command line `args` (without the program name) and returns the process exit code.
/// Every failure is reported here as one line "vesk: <reason>" on `streams.err`.
int run_vesk(std::span<const std::string_view> args, const ProcessContext& context,
             const Streams& streams);

}  // namespace vesk
