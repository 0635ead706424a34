#pragma once

#include <sys/resource.h>

#include "child_process.hpp"

namespace support {

/// How a child that wait4 reported as `status`, with `usage`, ended.
ExitStatus decode_wait_status(int status, const rusage& usage);

}  // namespace support
