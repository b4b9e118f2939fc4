// The mark an installer waits on until this program has ended. One implementation file per OS
// (running_mutex_linux.cpp, running_mutex_win.cpp).
#pragma once

#include <string>

#include "core/result.h"

namespace nestora::platform {

// Holds the named mutex `name` for the rest of the process, so that an installer can wait
// until this program has ended before it replaces its files. When another process holds it
// (an earlier run still ending, as after a restart or an update), a thread of its own takes
// it as soon as it is let go; the call does not wait for that. Windows only; elsewhere it
// does nothing. An error is the OS's text.
Result<void> hold_running_mutex(const std::string& name);

}  // namespace nestora::platform
