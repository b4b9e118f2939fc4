#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/running_mutex.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

// A mutex belongs to the thread that took it, and is let go (abandoned) when that thread
// ends: the holder is a thread that takes it and then waits for the process to end. An
// installer that waits on it sees this process end whichever way it does.

Result<void> hold_running_mutex(const std::string& name) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win::widen(name).c_str());
  if (mutex == nullptr) return Error{"CreateMutexW " + name + ": " + win::last_error_text()};
  // Set once the holder has tried without waiting: when the mutex is free, it is ours before
  // this call returns, so nothing started after it can find the program not running.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    const std::string why = win::last_error_text();
    ::CloseHandle(mutex);
    return Error{"CreateEventW: " + why};
  }
  std::shared_ptr<void> tried(event, ::CloseHandle);
  std::thread([mutex, tried] {
    DWORD r = ::WaitForSingleObject(mutex, 0);
    ::SetEvent(tried.get());
    if (r == WAIT_TIMEOUT) r = ::WaitForSingleObject(mutex, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return;  // cannot happen with a handle of our own
    for (;;) ::Sleep(INFINITE);
  }).detach();
  ::WaitForSingleObject(tried.get(), 10000);
  return ok();
}

}  // namespace nestora::platform
