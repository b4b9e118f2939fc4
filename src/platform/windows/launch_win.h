// Between the two halves of the sidecars on Windows: launch_win.cpp starts processes (the
// sidecar itself, and taskkill for a stop), process_win.cpp watches and stops them. Internal to
// this folder.
#pragma once

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace nestora::platform::win {

// The code the processes of a job that is ended from here exit with (taskkill /F uses the same).
constexpr UINT kKilledExitCode = 1;

inline void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// Owns one handle; the many early returns of a spawn then leak nothing.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE v) : h(v) {}
  Owned(Owned&& o) noexcept : h(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      close_handle(h);
      h = o.release();
    }
    return *this;
  }
  ~Owned() { close_handle(h); }
  HANDLE release() { return std::exchange(h, nullptr); }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

SECURITY_ATTRIBUTES inheritable();

// A process attribute list that lets the child inherit exactly `handles` and nothing else the
// shell happens to have marked inheritable (another thread may be starting a process too).
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList();

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build();

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()); }
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  bool ready_ = false;
};

// The started child's two sides, made by process_win.cpp; each takes over the handles it is
// given. `process` and `watch` are two handles of the child's process, `job` its job object.
std::unique_ptr<ChildHandle> make_child(DWORD pid, HANDLE process, HANDLE job, HANDLE stdin_pipe);
std::shared_ptr<EventChannel> make_events(HANDLE watch, HANDLE out, HANDLE err);

}  // namespace nestora::platform::win
