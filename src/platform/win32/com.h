// COM at the program's edge: references held in WRL's ComPtr, callbacks for the runtime's
// completion and event handler interfaces, and the runtime's strings and HRESULTs as text.
#pragma once

#include <windows.h>
// windows.h first: these need its types.
#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "core/log.h"
#include "platform/windows/win_text.h"

namespace nestora::platform::com {

using Microsoft::WRL::ComPtr;

// A ComPtr that takes over the reference the caller holds (a new object's first one, or one a
// function handed out). Not ComPtr::Attach: mingw-w64's adds a reference of its own, where
// Microsoft's takes the one it is given.
template <class T>
ComPtr<T> adopt(T* p) {
  ComPtr<T> c;
  *c.ReleaseAndGetAddressOf() = p;
  return c;
}

// "0x80070002": an HRESULT as the SDK's documentation lists it.
inline std::string hresult_text(long hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// A string the runtime allocated, as UTF-8; the string is freed.
inline std::string take_string(LPWSTR s) {
  std::string out = s != nullptr ? win::narrow(s) : std::string();
  ::CoTaskMemFree(s);
  return out;
}

// A completion or event handler of the SDK, calling `fn`. No exception leaves it: the runtime
// calls it across a COM boundary. COM objects end through Release, never through a delete of
// the interface, so the interfaces' non-virtual destructors are as they should be.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, const IID& kIid, class... Args>
class Handler final : public Interface {
 public:
  using Fn = std::function<HRESULT(Args...)>;

  // The handler with its first reference in the ComPtr.
  static ComPtr<Handler> make(Fn fn) { return adopt(new Handler(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (const std::exception& e) {
      logging::error("web-view event handler failed", {logging::field("err", e.what())});
    } catch (...) {
      logging::error("web-view event handler failed");
    }
    return S_OK;
  }

 private:
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  ~Handler() = default;
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};
#pragma GCC diagnostic pop

}  // namespace nestora::platform::com
