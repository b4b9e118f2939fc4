// How this program was started, and starting it again the same way. One implementation file
// per OS (program_start_linux.cpp, program_start_win.cpp).
#pragma once

#include "core/result.h"

namespace nestora::platform {

// Records the program's own path and arguments as they are now. The first call counts: make
// it early, before a self-update can move the running file aside (the OS then names the old
// copy as the running program).
void remember_program_start();

// Replaces this process with a fresh start of the program: the path and the arguments
// recorded at start (recorded now if they never were). Returns only on failure, with the OS's
// text.
Result<void> restart_self();

}  // namespace nestora::platform
