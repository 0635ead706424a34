#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace support {

/// The console control handler that install_interrupt_cleanup() registers, for `event`: ends
/// every live job, removes every live TempDir, keeps both registries locked for good and gives
/// FALSE, so that the next handler, the system's, ends the process. Named here so that a program
/// can run it where no console event can be sent (Wine has none to send without a console).
BOOL WINAPI clean_up_and_pass_on(DWORD event);

}  // namespace support
