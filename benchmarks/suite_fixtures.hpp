#pragma once

// The suite's own fixtures (make_sandbox_home, unique_agent_name, drop_file_path, write_file,
// product_command, ...), taken from its source so that what is timed is exactly what the cases
// run. The suite's main and case table stay out; the functions only the table uses then look
// unused to the compiler.

#define FILE_DROP_INTEGRATION_NO_MAIN
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "file_drop_integration.cpp"
#pragma GCC diagnostic pop
