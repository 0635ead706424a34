#pragma once

// The suite's own fixtures (make_sandbox_home, unique_agent_name, drop_file_path, write_file,
// product_command, ...), from its fixture library, so that what is timed is exactly what the
// cases run.

#include "product_path.hpp"
#include "product_run.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"
#include "sandbox_home.hpp"
#include "spool_reader.hpp"

namespace {
using namespace suite;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
}  // namespace
