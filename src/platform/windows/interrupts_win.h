// What the Windows desktop hands to the interrupt waiter (platform/os.h).
#pragma once

namespace nestora::platform {

// The session is ending (WM_ENDSESSION): the waiter reports Interrupt::SessionEnd, so the
// shell takes the same ordered exit as for a closed console. Safe from any thread.
void deliver_session_end();

}  // namespace nestora::platform
