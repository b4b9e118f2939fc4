// A stand-in for the WebView2 runtime, for the tests only: a WebView2Loader.dll that the window
// code loads from beside the test program the way it loads the real loader. It implements the
// objects the window uses, as Microsoft documents them: completions posted to the calling
// thread through a hidden window (never inside the call), reference counts by the COM rules,
// methods failing with HRESULT_FROM_WIN32(ERROR_INVALID_STATE) once the controller is closed,
// E_NOTIMPL for everything else (not_implemented.py). It draws no page: the content is a child
// window painted a flat colour. What the program did is recorded for the test (standin.h).
#define NESTORA_STANDIN_BUILD
#include "standin.h"

#include <windows.h>
// windows.h first.
#include <objbase.h>
#include <objidl.h>

#include <WebView2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Objects end through Release, never through a delete of an interface pointer.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include "webview2_not_implemented.h"

namespace {

const HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// Private message whose lparam carries a heap-allocated std::function. post_task sends it and
// task_proc takes it over, so nothing else may post this message to the task window.
constexpr UINT kRunTask = WM_APP + 7;
constexpr wchar_t kTaskWindowClass[] = L"NestoraStandInWebView2Tasks";
constexpr wchar_t kContentClass[] = L"NestoraStandInWebView2Content";

// Set in DllMain and used both to register the window classes and to create windows of them. The
// two have to agree, because a class is found by its name together with its module.
HINSTANCE g_module = nullptr;
// The thread that created the environment: the runtime's objects answer only there.
std::atomic<DWORD> g_thread{0};
std::atomic<int> g_live{0};
std::atomic<int> g_handlers{0};

// Not recursive, and record() takes it, so code that already holds it must not call record(). No
// holder calls into the program either, so a handler can reach the Standin functions while it
// runs.
std::mutex g_mu;
std::string g_record;                    // guarded by g_mu
std::map<std::string, HRESULT> g_fails;  // guarded by g_mu
// When set, the environment's completion runs before the creating call returns instead of through
// a posted task.
std::atomic<bool> g_inside{false};

// UTF-16 to UTF-8; null gives an empty string. The length asked for with -1 counts the terminator:
// L"abc" gives n = 4, the string gets 3 characters, and the second call writes its final zero onto
// the string's own terminator. A failed conversion gives n = 0 and an empty result.
std::string narrow(const wchar_t* s) {
  if (s == nullptr) return "";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The reverse of narrow(), with the same count that includes the terminator. It reads s as a C
// string, so anything after an embedded zero is dropped.
std::wstring widen(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

// Appends one line to the text that StandinRecord hands out. Tests depend on the exact wording and
// order of these lines, so changing a recorded string changes what they see.
void record(const std::string& line) {
  std::lock_guard lock(g_mu);
  g_record += line + "\n";
}

// The runtime's objects belong to the thread of their environment: a call from any other
// fails as the runtime's does, and is recorded.
bool wrong_thread(const char* method) {
  if (::GetCurrentThreadId() == g_thread.load()) return false;
  record(std::string("wrong-thread ") + method);
  return true;
}
// Returns from the enclosing method, so it stands first in each method that uses it: a call from a
// wrong thread is turned away before closed_ or any other member is read.
#define STANDIN_ON_ITS_THREAD(method) \
  if (wrong_thread(method)) return RPC_E_WRONG_THREAD

// The planned failure of `step`, once; S_OK when none.
HRESULT planned(const char* step) {
  std::lock_guard lock(g_mu);
  auto it = g_fails.find(step);
  if (it == g_fails.end()) return S_OK;
  const HRESULT hr = it->second;
  g_fails.erase(it);
  return hr;
}

// Strings handed to the caller are the caller's to free with CoTaskMemFree.
HRESULT give(const std::string& utf8, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  const std::wstring w = widen(utf8);
  auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (p == nullptr) return E_OUTOFMEMORY;
  std::copy(w.c_str(), w.c_str() + w.size() + 1, p);
  *out = p;
  return S_OK;
}

// Returns the full length of text without the terminator, however much was copied, so a caller can
// see that its buffer was too short. With "hello" and size 4, n is min(5, 3) = 3: the buffer gets
// "hel" and a zero, and the result is 5. A null buffer or a size of 0 only asks for the length.
int copy_out(const std::string& text, char* out, int size) {
  if (out != nullptr && size > 0) {
    // One byte is kept back for the terminator. The size > 0 test above must come first, or size -
    // 1 would wrap to a huge unsigned number.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size) - 1);
    std::copy(text.data(), text.data() + n, out);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}

// ---------------------------------------------------------------- tasks for the caller's thread

LRESULT CALLBACK task_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kRunTask) {
    // Takes ownership before the call, so the task, and with it the references it captured, is
    // freed on every way out of this block.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

// One hidden window on the thread that created the environment: its completions and events
// arrive there, from that thread's message loop, as the runtime's do.
HWND task_window() {
  // Created at the first call and kept from then on. A window's messages go to the thread that
  // created it, so the first task has to be posted from the environment's thread, and that thread
  // has to run a message loop for any task to run.
  static HWND window = nullptr;
  if (window != nullptr) return window;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = task_proc;
  wc.hInstance = g_module;
  wc.lpszClassName = kTaskWindowClass;
  ::RegisterClassExW(&wc);
  // HWND_MESSAGE makes it a message-only window: it is never shown, is not found among the
  // top-level windows and gets no broadcasts.
  window = ::CreateWindowExW(0, kTaskWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_module, nullptr);
  return window;
}

// Whatever fn captures has to be copyable, as std::function demands; that is why tasks capture Ref
// objects by value. Those references keep the handler and the object alive until the task has run.
void post_task(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  // Once the message is posted it owns the task and task_proc frees it. If posting fails nobody
  // else will, so the task is deleted here without having run.
  if (!::PostMessageW(task_window(), kRunTask, 0, reinterpret_cast<LPARAM>(task))) delete task;
}

// ---------------------------------------------------------------- COM plumbing

// The reference count of one stand-in object, and its place in the count of live ones.
template <class Base>
class Object : public Base {
 public:
  // An object starts with one reference, held by whoever called new. That reference is either
  // adopted by a Ref or handed to the caller through an out parameter.
  Object() { ++g_live; }
  // Virtual because Release deletes through this template, and the members of the derived class,
  // such as its Refs, must be destroyed too.
  virtual ~Object() { --g_live; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // QueryInterface for IUnknown and the interfaces in `iids`, all on the one vtable of Base.
  HRESULT query(REFIID riid, void** out, std::initializer_list<const IID*> iids) {
    // The out pointer is cleared before the interface is looked up, so a caller that gets
    // E_NOINTERFACE finds null there. On success the caller owns the added reference.
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    // One pointer serves every listed interface, so `iids` may name only interfaces in the single
    // inheritance chain of Base, as with the three versions of the settings interface. An
    // interface on a second base would need a cast of its own.
    for (const IID* iid : iids) known = known || IsEqualIID(riid, *iid);
    if (!known) return E_NOINTERFACE;
    *out = static_cast<Base*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Owning pointer for COM objects. The explicit constructor adopts a reference that already exists,
// as after new; share() adds one for a borrowed pointer. Mixing them up either leaks the object or
// releases it too early. With copy operations declared there is no implicit move, so a move copies
// and counts as well.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* adopted) : p(adopted) {}
  Ref(const Ref& o) : p(o.p) {
    if (p) p->AddRef();
  }
  Ref& operator=(const Ref& o) {
    // AddRef comes before Release so that assigning a Ref to itself, or to another one holding the
    // same object, cannot drop the count to zero in between.
    if (o.p) o.p->AddRef();
    if (p) p->Release();
    p = o.p;
    return *this;
  }
  ~Ref() {
    if (p) p->Release();
  }
  static Ref share(T* q) {
    if (q) q->AddRef();
    return Ref(q);
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The handlers added to one object, by event; each one held (AddRef) until it is removed or
// the object ends.
class Handlers {
 public:
  ~Handlers() {
    for (auto& [token, entry] : entries_) {
      entry.second->Release();
      --g_handlers;
    }
  }
  HRESULT add(const char* event, IUnknown* handler, EventRegistrationToken* token) {
    // Checked before the AddRef, so a refused handler is neither held nor counted.
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    handler->AddRef();
    ++g_handlers;
    // Tokens begin at 1 and run through all events of the object. A token still at zero therefore
    // never matches an entry, and a token belongs to exactly one event.
    token->value = ++last_;
    entries_[token->value] = {event, handler};
    record(std::string("add ") + event);
    return S_OK;
  }
  HRESULT remove(const char* event, EventRegistrationToken token) {
    auto it = entries_.find(token.value);
    // The name is compared as well, so a token from one event cannot remove a handler of another.
    // The call still returns S_OK in that case; the mismatch shows only in the record.
    if (it == entries_.end() || it->second.first != event) {
      record(std::string("remove-unknown ") + event);
      return S_OK;
    }
    // The pointer is taken out before the entry is erased, and the entry is gone before Release
    // runs. Release may destroy the handler and run the program's code, which then finds the map
    // already up to date.
    IUnknown* handler = it->second.second;
    entries_.erase(it);
    handler->Release();
    --g_handlers;
    record(std::string("remove ") + event);
    return S_OK;
  }
  // Held references to the handlers of `event`, so one may remove itself while it runs.
  template <class H>
  std::vector<Ref<H>> of(const char* event) const {
    // A snapshot in the order of adding, since the map is sorted by rising token. A handler
    // removed by an earlier one during the same event is still called, and one added meanwhile
    // waits for the next event.
    std::vector<Ref<H>> out;
    for (const auto& [token, entry] : entries_) {
      // The cast back from IUnknown is valid because the add_ method of each event accepts only
      // that event's handler type. H and the event name passed here must belong together.
      if (entry.first == event) out.push_back(Ref<H>::share(static_cast<H*>(entry.second)));
    }
    return out;
  }

 private:
  std::int64_t last_ = 0;
  std::map<std::int64_t, std::pair<std::string, IUnknown*>> entries_;
};

// "*" stands for any run of characters, as in the runtime's filters.
bool matches(const std::wstring& pattern, const std::wstring& text) {
  std::size_t p = 0, t = 0, star = std::wstring::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      // Only the latest star is remembered. An earlier one never needs to take more, because
      // whatever it could give up can be absorbed by the later star.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up here. Trailing stars were skipped because they match nothing as well;
  // anything else left in the pattern means no match.
  return p == pattern.size();
}

// ---------------------------------------------------------------- settings

class Settings final : public Object<NotImplementedSettings3> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3});
  }
// Defines the get_ and put_ pair for one setting, with the setting's name as its key in values_.
// The same spelling appears in the record and in the get() calls of View, so the names have to
// stay equal.
#define STANDIN_SETTING(Name)                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
    if (value == nullptr) return E_POINTER;                    \
    *value = get(#Name);                                       \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return put(#Name, value); }
  STANDIN_SETTING(IsScriptEnabled)
  STANDIN_SETTING(IsWebMessageEnabled)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_SETTING(IsStatusBarEnabled)
  STANDIN_SETTING(AreDevToolsEnabled)
  STANDIN_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_SETTING(AreHostObjectsAllowed)
  STANDIN_SETTING(IsZoomControlEnabled)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled)
  STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef STANDIN_SETTING

  BOOL get(const std::string& name) const {
    // values_ holds just the settings that were written; a missing entry means the default.
    auto it = values_.find(name);
    return it == values_.end() ? TRUE : it->second;  // every one of them is on by default
  }

 private:
  HRESULT put(const std::string& name, BOOL value) {
    // Any nonzero BOOL is stored as TRUE, so what get_ returns and what is recorded do not depend
    // on which nonzero value was passed.
    values_[name] = value ? TRUE : FALSE;
    record("settings " + name + (value ? " 1" : " 0"));
    return S_OK;
  }
  std::map<std::string, BOOL> values_;
};

// ---------------------------------------------------------------- requests and responses

class Response final : public Object<NotImplementedWebResourceResponse> {
 public:
  // Takes its own reference to the stream, so the program may release its own after creating the
  // response. A null stream is allowed and stands for an empty body.
  Response(IStream* content, int status, std::string reason, std::string headers)
      : content_(Ref<IStream>::share(content)),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2WebResourceResponse});
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    if (out == nullptr) return E_POINTER;
    *out = content_.p;
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    if (out == nullptr) return E_POINTER;
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return give(reason_, out); }

  // What the page receives: the status line, the headers and the whole content.
  std::string text() const {
    // Status 200 with reason "OK" starts the text with "200 OK". View::navigate cuts it at the
    // first space to record the status, so the number must stay in front.
    std::string out = std::to_string(status_) + " " + reason_ + "\r\n" + headers_ + "\r\n\r\n";
    if (content_) {
      LARGE_INTEGER zero{};
      // The stream has one shared position, and it may stand at the end after the program wrote
      // the content or after an earlier read. Without going back to the start the body could come
      // out empty.
      content_->Seek(zero, STREAM_SEEK_SET, nullptr);
      char buf[4096];
      ULONG got = 0;
      while (SUCCEEDED(content_->Read(buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
    }
    return out;
  }

 private:
  Ref<IStream> content_;
  int status_;
  std::string reason_;
  std::string headers_;
};

class Request final : public Object<NotImplementedWebResourceRequest> {
 public:
  explicit Request(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2WebResourceRequest});
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give("GET", out); }

 private:
  std::string uri_;
};

// Carries one resource request to the handlers and their response back. View::request creates it,
// calls the handlers with it and then reads response().
class ResourceArgs final : public Object<NotImplementedWebResourceRequestedEventArgs> {
 public:
  ResourceArgs(std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(new Request(std::move(uri))), context_(context) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2WebResourceRequestedEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    if (out == nullptr) return E_POINTER;
    request_->AddRef();
    *out = request_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    if (out == nullptr) return E_POINTER;
    *out = response_.p;
    if (*out) (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // Only a response this runtime made can be read back.
    Ref<Response> ours;
    // A null response clears the one set before. An object that is not a Response is refused, and
    // the earlier response stays in place.
    if (response != nullptr) {
      ours = Ref<Response>::share(dynamic_cast<Response*>(response));
      if (!ours) return E_INVALIDARG;
    }
    response_ = ours;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    if (out == nullptr) return E_POINTER;
    *out = context_;
    return S_OK;
  }
  // A borrowed pointer, valid while these arguments live and no other response is put; null when
  // no handler answered.
  Response* response() const { return response_.p; }

 private:
  Ref<Request> request_;
  Ref<Response> response_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// ---------------------------------------------------------------- event arguments

class NavigationArgs final : public Object<NotImplementedNavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, bool user, UINT64 id) : uri_(std::move(uri)), user_(user), id_(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2NavigationStartingEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put_out(out, user_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return put_out(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return put_out(out, cancel_); }
  // All handlers of one navigation share this object, so the last value put is the one
  // View::navigate reads.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    if (out == nullptr) return E_POINTER;
    *out = id_;
    return S_OK;
  }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  static HRESULT put_out(BOOL* out, BOOL v) {
    if (out == nullptr) return E_POINTER;
    *out = v;
    return S_OK;
  }
  std::string uri_;
  BOOL user_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Object<NotImplementedNewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2NewWindowRequestedEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    if (out == nullptr) return E_POINTER;
    *out = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    if (out == nullptr) return E_POINTER;
    *out = TRUE;
    return S_OK;
  }
  bool handled() const { return handled_ != FALSE; }

 private:
  std::string uri_;
  BOOL handled_ = FALSE;
};

class MessageArgs final : public Object<NotImplementedWebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2WebMessageReceivedEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return give(json_, out); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The third argument turns exceptions off: malformed text gives a discarded value, which is
    // not a string and so ends in E_INVALIDARG. The JSON text "hi" with its quotes yields hi
    // without them, while an object or a number is refused.
    const auto value = nlohmann::json::parse(json_, nullptr, false);
    if (!value.is_string()) return E_INVALIDARG;
    return give(value.get<std::string>(), out);
  }

 private:
  std::string source_;
  std::string json_;
};

class ProcessFailedArgs final : public Object<NotImplementedProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2ProcessFailedEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    if (out == nullptr) return E_POINTER;
    *out = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---------------------------------------------------------------- the view

class View;
class Controller;
// Neither pointer owns its object; each is cleared when the object it names goes away. Closing or
// destroying the newest view leaves g_view null even if an older view is still open.
View* g_view = nullptr;              // the newest open view, the one the test acts in
Controller* g_controller = nullptr;  // the newest controller, for StandinContentWindow

class View final : public Object<NotImplemented> {
 public:
  View() : settings_(new Settings) { g_view = this; }
  ~View() override {
    // Cleared only if it still names this view, as a newer one may have taken its place.
    if (g_view == this) g_view = nullptr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2});
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    STANDIN_ON_ITS_THREAD("get_Settings");
    if (closed_) return kClosed;
    if (out == nullptr) return E_POINTER;
    settings_->AddRef();
    *out = settings_.p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(source_, out); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    STANDIN_ON_ITS_THREAD("Navigate");
    if (closed_) return kClosed;
    if (uri == nullptr || *uri == L'\0') return E_INVALIDARG;
    // The address is copied because the caller's buffer need not outlive the call, while the task
    // runs later.
    const std::string target = narrow(uri);
    record("navigate " + target);
    // The navigation runs after the call, as the runtime's does.
    Ref<View> self = Ref<View>::share(this);
    // The task holds a reference to the view, and navigate() checks closed_ again, so a Close
    // between this call and the task simply drops the navigation.
    post_task([self, target] { self->navigate(target, false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    STANDIN_ON_ITS_THREAD("PostWebMessageAsJson");
    if (closed_) return kClosed;
    if (json == nullptr) return E_INVALIDARG;
    const std::string text = narrow(json);
    // Posting is refused while web messages are switched off, before the text is even looked at,
    // so nothing is recorded in that case.
    if (!settings_->get("IsWebMessageEnabled")) return E_INVALIDARG;
    // Only the syntax is checked, without an exception. Valid messages end in the record; there is
    // no page to deliver them to.
    if (!nlohmann::json::accept(text)) {
      record("post-invalid " + text);
      return E_INVALIDARG;
    }
    record("post " + text);
    return S_OK;
  }

// From the one name come the method names, the handler interface and the key under which handlers_
// files the handler. remove_ does not look at closed_, so handlers can still be taken out after
// the controller was closed.
#define STANDIN_EVENT(Name)                                                                                       \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* handler, EventRegistrationToken* token) \
      override {                                                                                                  \
    STANDIN_ON_ITS_THREAD("add_" #Name);                                                                          \
    if (closed_) return kClosed;                                                                                  \
    return handlers_.add(#Name, handler, token);                                                                  \
  }                                                                                                               \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                                \
    return handlers_.remove(#Name, token);                                                                        \
  }
  STANDIN_EVENT(NavigationStarting)
  STANDIN_EVENT(NewWindowRequested)
  STANDIN_EVENT(WebMessageReceived)
  STANDIN_EVENT(WindowCloseRequested)
  STANDIN_EVENT(WebResourceRequested)
  STANDIN_EVENT(ProcessFailed)
#undef STANDIN_EVENT

  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_ON_ITS_THREAD("AddWebResourceRequestedFilter");
    if (closed_) return kClosed;
    if (uri == nullptr) return E_INVALIDARG;
    // The pattern is copied. Adding the same filter twice keeps two entries, and each removal
    // takes out one.
    filters_.emplace_back(uri, context);
    record("filter " + narrow(uri) + " " + std::to_string(static_cast<int>(context)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_ON_ITS_THREAD("RemoveWebResourceRequestedFilter");
    if (closed_) return kClosed;
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      // A filter is removed only by the exact pattern and context it was added with; wildcards are
      // not interpreted here. The return right after erase matters, since the iterator is no
      // longer valid.
      if (uri != nullptr && it->first == uri && it->second == context) {
        filters_.erase(it);
        record("unfilter " + narrow(uri));
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }

  // Handlers are not released here. They stay held, and counted by StandinHandlersHeld, until the
  // program removes them or the view is destroyed.
  void close() {
    closed_ = true;
    if (g_view == this) g_view = nullptr;
  }
  bool closed() const { return closed_; }

  // ---- the page's side

  // The navigation to `uri`: the program may cancel it, else the document is asked for.
  bool navigate(const std::string& uri, bool user) {
    // Reached both from the posted task and directly from StandinNavigate. It returns true when
    // the navigation went ahead, even if nobody answered the request for the document.
    if (closed_) return false;
    Ref<NavigationArgs> args(new NavigationArgs(uri, user, ++navigations_));
    for (auto& h : handlers_.of<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting")) {
      h->Invoke(this, args.p);
    }
    // Looked at after all handlers have run, since a later one may take back a cancel. A cancelled
    // navigation leaves source_ unchanged and asks for no document.
    if (args->cancelled()) {
      record("navigation-cancelled " + uri);
      return false;
    }
    source_ = uri;
    std::string answer;
    const int got = request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, answer);
    // With an answer beginning "200 OK" the line ends in 200; without one it ends in the negative
    // code from request(), such as -2 when no filter covers the address. A handler that closed the
    // controller during the event leads to -1.
    record("document " + uri + " " + (got >= 0 ? answer.substr(0, answer.find(' ')) : std::to_string(got)));
    return true;
  }

  // See StandinRequest.
  int request(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, std::string& answer) {
    // The result is the length of the answer, or a negative code: -1 for a closed view, -2 when no
    // filter matches both address and context, -3 when the handlers ran but set no response. The
    // answer is written only on success.
    if (closed_) return -1;
    const std::wstring wide = widen(uri);
    bool taken = false;
    for (const auto& [pattern, ctx] : filters_) {
      // A filter for all contexts matches any request; otherwise the context must be equal.
      // Several matching filters still lead to a single round of handlers.
      taken = taken || ((ctx == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || ctx == context) && matches(pattern, wide));
    }
    if (!taken) return -2;
    Ref<ResourceArgs> args(new ResourceArgs(uri, context));
    for (auto& h : handlers_.of<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested")) {
      h->Invoke(this, args.p);
    }
    if (args->response() == nullptr) return -3;
    answer = args->response()->text();
    return static_cast<int>(answer.size());
  }

  bool new_window(const std::string& uri) {
    Ref<NewWindowArgs> args(new NewWindowArgs(uri));
    for (auto& h : handlers_.of<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested")) {
      h->Invoke(this, args.p);
    }
    // True means the program dealt with the window itself. No window is opened in either case.
    return args->handled();
  }

  void post_from_page(const std::string& source, const std::string& json) {
    if (!settings_->get("IsWebMessageEnabled")) return;  // the page has no window.chrome.webview then
    Ref<MessageArgs> args(new MessageArgs(source, json));
    for (auto& h : handlers_.of<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived")) {
      h->Invoke(this, args.p);
    }
  }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    Ref<ProcessFailedArgs> args(new ProcessFailedArgs(kind));
    for (auto& h : handlers_.of<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed")) h->Invoke(this, args.p);
  }

  void close_requested() {
    for (auto& h : handlers_.of<ICoreWebView2WindowCloseRequestedEventHandler>("WindowCloseRequested")) {
      // This event has no data, so handlers get null arguments and must not use them.
      h->Invoke(this, nullptr);
    }
  }

 private:
  Ref<Settings> settings_;
  Handlers handlers_;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  std::string source_ = "about:blank";
  UINT64 navigations_ = 0;
  bool closed_ = false;
};

// ---------------------------------------------------------------- the controller

LRESULT CALLBACK content_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    // BeginPaint also marks the area as painted. Without the BeginPaint and EndPaint pair the
    // system would keep sending WM_PAINT.
    HDC dc = ::BeginPaint(hwnd, &ps);
    HBRUSH brush = ::CreateSolidBrush(RGB(0x20, 0xa0, 0x60));
    ::FillRect(dc, &ps.rcPaint, brush);
    ::DeleteObject(brush);
    ::EndPaint(hwnd, &ps);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

class Controller final : public Object<NotImplementedController> {
 public:
  // Runs for each controller, so from the second one on the class is already registered. That
  // registration fails, its result is ignored, and the existing class is used.
  explicit Controller(HWND parent) : parent_(parent), view_(new View) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = content_proc;
    wc.hInstance = g_module;
    wc.lpszClassName = kContentClass;
    ::RegisterClassExW(&wc);
    // Hidden until the program makes the controller visible, as the runtime's is.
    content_ = ::CreateWindowExW(0, kContentClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
                                 g_module, nullptr);
  }
  ~Controller() override {
    if (g_controller == this) g_controller = nullptr;
    // Covers a controller that was released without Close. DestroyWindow works only on the thread
    // that created the window, so the last reference has to be dropped there.
    destroy_content();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2Controller});
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    STANDIN_ON_ITS_THREAD("get_IsVisible");
    if (closed_) return kClosed;
    if (out == nullptr) return E_POINTER;
    *out = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    STANDIN_ON_ITS_THREAD("put_IsVisible");
    if (closed_) return kClosed;
    visible_ = visible ? TRUE : FALSE;
    record(std::string("visible ") + (visible_ ? "1" : "0"));
    // SW_SHOWNA shows the content without activating it, so making the controller visible does not
    // move the focus.
    if (content_ != nullptr) ::ShowWindow(content_, visible_ ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    STANDIN_ON_ITS_THREAD("get_Bounds");
    if (closed_) return kClosed;
    if (out == nullptr) return E_POINTER;
    *out = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    STANDIN_ON_ITS_THREAD("put_Bounds");
    if (closed_) return kClosed;
    bounds_ = bounds;
    // Large enough for the longest line: the word, three separators and four numbers of at most 11
    // characters come to 54, plus the terminator.
    char line[96];
    std::snprintf(line, sizeof line, "bounds %ld %ld %ld %ld", bounds.left, bounds.top, bounds.right, bounds.bottom);
    record(line);
    // The rectangle is in the parent's client coordinates and holds edges, whereas SetWindowPos
    // wants a size: 10 20 110 220 places the content at 10, 20 with width 100 and height 200.
    if (content_ != nullptr) {
      ::SetWindowPos(content_, nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    STANDIN_ON_ITS_THREAD("MoveFocus");
    if (closed_) return kClosed;
    record("focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    STANDIN_ON_ITS_THREAD("NotifyParentWindowPositionChanged");
    if (closed_) return kClosed;
    record("parent-moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    STANDIN_ON_ITS_THREAD("get_ParentWindow");
    if (closed_) return kClosed;
    if (out == nullptr) return E_POINTER;
    *out = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    STANDIN_ON_ITS_THREAD("Close");
    // Closing again succeeds and is not recorded, so the record shows one "close" per controller.
    if (closed_) return S_OK;
    // Set before the window is destroyed: DestroyWindow sends messages while it runs, to the
    // parent as well, and program code called from there must already find the controller closed.
    closed_ = true;
    record("close");
    view_->close();
    destroy_content();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    STANDIN_ON_ITS_THREAD("get_CoreWebView2");
    if (closed_) return kClosed;
    if (out == nullptr) return E_POINTER;
    view_->AddRef();
    *out = view_.p;
    return S_OK;
  }
  HWND content() const { return closed_ ? nullptr : content_; }

 private:
  void destroy_content() {
    // The program's window may have taken its child with it already.
    if (content_ != nullptr && ::IsWindow(content_)) ::DestroyWindow(content_);
    // Cleared so that a second call, from the destructor after Close, does nothing; the system may
    // give the old handle value to another window.
    content_ = nullptr;
  }
  HWND parent_;
  HWND content_ = nullptr;
  Ref<View> view_;
  RECT bounds_{};
  BOOL visible_ = FALSE;
  bool closed_ = false;
};

// ---------------------------------------------------------------- the environment

class Environment final : public Object<NotImplementedEnvironment> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return query(riid, out, {&IID_ICoreWebView2Environment});
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    STANDIN_ON_ITS_THREAD("CreateCoreWebView2Controller");
    if (handler == nullptr) return E_POINTER;
    if (!::IsWindow(parent)) return E_INVALIDARG;
    record("create-controller");
    auto done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    auto self = Ref<Environment>::share(this);
    // The task owns references to the environment and the handler, so both outlive the wait even
    // if the program lets go of them. The parent is a plain handle, which no reference can keep
    // alive.
    post_task([self, done, parent] {
      // Asked for in the task, not in the call, so a planned failure reaches the handler as a
      // failed completion while the method itself still returns S_OK.
      const HRESULT hr = planned("controller");
      if (FAILED(hr)) {
        done->Invoke(hr, nullptr);
        return;
      }
      // The parent may have gone while the controller was on its way.
      if (!::IsWindow(parent)) {
        done->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
        return;
      }
      // This Ref gives up its reference when the task ends. The handler has to AddRef the
      // controller to keep it; otherwise it is destroyed on return, content window included.
      Ref<Controller> controller(new Controller(parent));
      // Set before the handler runs, so StandinContentWindow already works from inside the
      // completion.
      g_controller = controller.p;
      done->Invoke(S_OK, controller.p);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    // The new response's first reference goes straight to the caller. A null reason or null
    // headers become empty strings through narrow().
    if (out == nullptr) return E_POINTER;
    *out = new Response(content, status, narrow(reason), narrow(headers));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override { return give("0.0.0.0 stand-in", out); }
};

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

// The loader's one function the program looks up.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  (void)options;
  if (handler == nullptr) return E_POINTER;
  // Set before the completion can run, because the methods the handler calls compare their thread
  // with it.
  g_thread = ::GetCurrentThreadId();
  record(std::string("create-environment browser=") + (browser_folder ? narrow(browser_folder) : "(installed)") +
         " data=" + narrow(user_data_folder));
  // A failure planned for "call" is returned directly and the handler is never invoked. One
  // planned for "environment" reaches the handler instead, while this function returns S_OK.
  if (const HRESULT hr = planned("call"); FAILED(hr)) return hr;
  auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  // Shared by both ways of completing. It holds the handler by value, because the posted copy runs
  // after this function has returned. The environment lives on only if the handler adds a
  // reference.
  auto complete = [done] {
    const HRESULT hr = planned("environment");
    if (FAILED(hr)) {
      done->Invoke(hr, nullptr);
      return;
    }
    Ref<Environment> env(new Environment);
    done->Invoke(S_OK, env.p);
  };
  // Here the handler runs before the program has this function's return value, so state it sets
  // after the call is not there yet.
  if (g_inside) {
    complete();
  } else {
    post_task(complete);
  }
  return S_OK;
}

// Clears the record, the planned failures and the inside switch. The counts of live objects and
// held handlers are left alone, so whatever an earlier test still holds remains visible.
STANDIN_API void StandinReset() {
  std::lock_guard lock(g_mu);
  g_record.clear();
  g_fails.clear();
  g_inside = false;
}

STANDIN_API void StandinCompleteInside(int on) { g_inside = on != 0; }

STANDIN_API int StandinLiveObjects() { return g_live.load(); }
STANDIN_API int StandinHandlersHeld() { return g_handlers.load(); }

// Reading does not clear the record. A caller can ask for the length with a null buffer first and
// then pass one with room for that length plus the terminator.
STANDIN_API int StandinRecord(char* out, int size) {
  std::lock_guard lock(g_mu);
  return copy_out(g_record, out, size);
}

STANDIN_API void StandinFailNext(const char* step, HRESULT hr) {
  std::lock_guard lock(g_mu);
  // One failure is kept per step: planning the same step again before it is reached replaces the
  // earlier result.
  g_fails[step] = hr;
}

// Asks as a fetch from the page would, so a filter for documents only does not cover it. Negative
// codes from View::request pass through; otherwise the result is the full length, even if the
// buffer took less.
STANDIN_API int StandinRequest(const char* uri, char* out, int size) {
  if (g_view == nullptr) return -1;
  std::string answer;
  const int got = g_view->request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, answer);
  return got < 0 ? got : copy_out(answer, out, size);
}

// Unlike the program's Navigate, this runs the handlers before it returns and marks the navigation
// as started by the user. 1 means it went ahead, 0 that it was cancelled, -1 that no view is open.
STANDIN_API int StandinNavigate(const char* uri) {
  if (g_view == nullptr) return -1;
  // Held for the length of the call, because a handler may close the controller and drop the last
  // other reference while the view is still working.
  Ref<View> view = Ref<View>::share(g_view);
  return view->navigate(uri, true) ? 1 : 0;
}

STANDIN_API int StandinNewWindow(const char* uri) {
  if (g_view == nullptr) return -1;
  Ref<View> view = Ref<View>::share(g_view);
  return view->new_window(uri) ? 1 : 0;
}

// Returns 0 once a view is open, even when web messages are switched off and no handler was
// called.
STANDIN_API int StandinPostMessage(const char* source, const char* json) {
  if (g_view == nullptr) return -1;
  Ref<View> view = Ref<View>::share(g_view);
  view->post_from_page(source, json);
  return 0;
}

STANDIN_API int StandinWindowCloseRequested() {
  if (g_view == nullptr) return -1;
  Ref<View> view = Ref<View>::share(g_view);
  view->close_requested();
  return 0;
}

// The number is passed on as the failure kind without a check. Only the event is raised; the view
// stays open and usable.
STANDIN_API int StandinProcessFailed(int kind) {
  if (g_view == nullptr) return -1;
  Ref<View> view = Ref<View>::share(g_view);
  view->process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
  return 0;
}

// Null before the first controller and again once it is closed, since content() hides the window
// from then on.
STANDIN_API HWND StandinContentWindow() { return g_controller != nullptr ? g_controller->content() : nullptr; }
