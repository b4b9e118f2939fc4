#include "platform/running_mutex.h"

namespace nestora::platform {

// An installation here is swapped as a whole folder, which never waits for the running copy.
Result<void> hold_running_mutex(const std::string&) { return ok(); }

}  // namespace nestora::platform
