// The WebView2 window.
//
// Implements: a top-level window sized for its monitor's DPI, the web view filling it, the
// pages served from the files compiled into the program at a private https origin, the
// page's bridge (calls answered from any thread, posted back to this one), window.close()
// and the page's own close message, refusal of every navigation and new window outside the
// origin, developer tools, context menu, status bar, zoom and browser keys off.
// Leaves out: more than one page per window, printing, downloads, permissions (all refused
// by the runtime's defaults or by the content policy), recovery of a crashed page.
#include "platform/win32/webview2_window.h"

#include <windows.h>
// windows.h first: these need its types.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shlwapi.h>

#if NESTORA_WITH_WEBVIEW2
#include <WebView2.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.h"
#include "platform/os.h"
#include "platform/target.h"
#include "platform/win32/webview2_page.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassName[] = L"NestoraWebView2Window";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

Error unavailable(const std::string& what) { return Error{std::string(kWebView2Unavailable) + what}; }

#if NESTORA_WITH_WEBVIEW2

std::string hresult_text(long hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// The folder of the running program, where the loader is installed beside it.
Result<fs::path> program_folder() {
  NESTORA_TRY(exe, current_exe());
  return exe->parent_path();
}

// %LOCALAPPDATA%\nestora\webview2: the runtime keeps its profile there (cookies, cache,
// crash reports). Made private like the program's other data.
Result<fs::path> user_data_folder() {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    ::CoTaskMemFree(raw);
    return Error{"the local application data folder is unknown: " + hresult_text(hr)};
  }
  fs::path dir = fs::path(std::wstring(raw)) / L"nestora" / L"webview2";
  ::CoTaskMemFree(raw);
  if (auto made = create_private_directories(dir); !made) {
    return Error{"cannot create the web view's data folder: " + made.error_text()};
  }
  return dir;
}

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// One reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  // Takes over a reference the caller owns.
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static Com share(T* p) {
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A completion or event handler of the SDK, calling `fn`. No exception leaves it: the runtime
// calls it across a COM boundary. COM objects end through Release, never through a delete of
// the interface, so the interfaces' non-virtual destructors are as they should be.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, const IID& kIid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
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
  ~Handler() = default;
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};
#pragma GCC diagnostic pop

using EnvironmentDone =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerDone =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
            ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using CloseRequested = Handler<ICoreWebView2WindowCloseRequestedEventHandler,
                               IID_ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>;
using MessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
            ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// A string the runtime allocated, as UTF-8.
std::string take_string(LPWSTR s) {
  std::string out = s != nullptr ? win::narrow(s) : std::string();
  ::CoTaskMemFree(s);
  return out;
}

struct Loader {
  CreateEnvironmentFn create_environment = nullptr;
};

// The loader stays loaded once found: the runtime's objects may call back into it.
Result<Loader> load_loader() {
  static Loader loaded;
  if (loaded.create_environment != nullptr) return loaded;
  NESTORA_TRY(folder, program_folder());
  const fs::path path = *folder / kLoaderName;
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return unavailable("cannot load WebView2Loader.dll beside the program (" + win::narrow(path.native()) +
                       "): " + win::last_error_text());
  }
  auto* fn = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (fn == nullptr) {
    ::FreeLibrary(module);
    return unavailable("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  }
  loaded.create_environment = fn;
  return loaded;
}

#endif  // NESTORA_WITH_WEBVIEW2

}  // namespace

struct WebView2Window::Impl : std::enable_shared_from_this<WebView2Window::Impl> {
  WindowSpec spec;
  WebView2Callbacks callbacks;
  HWND hwnd = nullptr;
  // No callback may reach the owner: it does not have the window yet, or it is letting it go.
  bool quiet = true;
  // The window was asked to close and goes at the next turn of the loop: the page's calls from
  // now on are not run (their answers could not reach it), as on Linux where the window is gone
  // at once.
  bool closing = false;
  bool closed_reported = false;
  // Why the web view could not start, once it is known; reported when the window is gone.
  std::optional<std::string> failure;
#if NESTORA_WITH_WEBVIEW2
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
#endif

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);

  Result<void> create_window();
  void fit_controller();
  void teardown();
  void window_gone();
  // The web view cannot go on: the window closes and `failed` is reported with `why`.
  void fail(std::string why);
  void close_soon();

#if NESTORA_WITH_WEBVIEW2
  void environment_ready(HRESULT hr, ICoreWebView2Environment* env);
  void controller_ready(HRESULT hr, ICoreWebView2Controller* created);
  Result<void> set_up_view();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void message_from_page(ICoreWebView2WebMessageReceivedEventArgs* args);
  void invoke(webview2::BridgeInvoke call);
  // Any thread: `message` goes to the page from the main thread (callbacks.post_to_ui), if the
  // window is still there by then; nobody waits for it otherwise.
  static void answer(std::weak_ptr<Impl> weak, const std::function<void(std::function<void()>)>& post_to_ui,
                     std::string message);
  void deliver_answer(const std::string& message);
#endif
};

namespace {

Result<void> register_window_class() {
  static bool registered = false;
  if (registered) return ok();
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WebView2Window::Impl::window_proc;
  wc.hInstance = instance;
  // The product icon when the program carries one; else the system's default.
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kWebView2WindowIconId));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kWebView2WindowIconId), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                               LR_DEFAULTCOLOR));
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // Dark like the page, so the moment before it is drawn does not flash white.
  wc.hbrBackground = ::CreateSolidBrush(RGB(0x16, 0x17, 0x1f));
  wc.lpszClassName = kClassName;
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error{"RegisterClassExW: " + win::last_error_text()};
  }
  registered = true;
  return ok();
}

}  // namespace

LRESULT CALLBACK WebView2Window::Impl::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* impl = static_cast<Impl*>(create->lpCreateParams);
    impl->hwnd = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
  }
  auto* impl = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (impl == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  // A callback may drop the owner, and this object with it, while the message is handled.
  std::shared_ptr<Impl> keep = impl->weak_from_this().lock();
  try {
    return impl->handle(msg, wparam, lparam);
  } catch (const std::exception& e) {
    logging::error("web-view window message failed", {logging::field("err", e.what())});
  } catch (...) {
    logging::error("web-view window message failed");
  }
  return 0;
}

LRESULT WebView2Window::Impl::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SIZE: fit_controller(); return 0;
    case WM_DPICHANGED: {
      // The window moved to a monitor of another scale: take the size the system suggests,
      // which keeps the same logical size there.
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
#if NESTORA_WITH_WEBVIEW2
    case WM_SETFOCUS:
      if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_MOVE:
      // The runtime places its own popups (a list's choices, the screen reader's view of the
      // page) from where the window was: it is told when that changes.
      if (controller) controller->NotifyParentWindowPositionChanged();
      return 0;
#endif
    case WM_DESTROY: teardown(); return 0;
    case WM_NCDESTROY: {
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      const LRESULT r = ::DefWindowProcW(hwnd, msg, wparam, lparam);
      hwnd = nullptr;
      window_gone();
      return r;
    }
    default: return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

Result<void> WebView2Window::Impl::create_window() {
  NESTORA_TRY_VOID(register_window_class());
  // Placed by the system, hidden until the web view is on its way; the size follows once the
  // monitor, and so its DPI, is known.
  HWND created =
      ::CreateWindowExW(kExStyle, kClassName, win::widen(spec.title).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (created == nullptr) return Error{"CreateWindowExW: " + win::last_error_text()};
  const UINT dpi = ::GetDpiForWindow(hwnd);
  const auto client = webview2::scale_for_dpi({spec.width, spec.height}, dpi);
  RECT r{0, 0, client.width, client.height};
  if (!::AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, dpi)) {
    logging::warn("web-view window: cannot compute its frame", {logging::field("err", win::last_error_text())});
  }
  ::SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return ok();
}

void WebView2Window::Impl::fit_controller() {
#if NESTORA_WITH_WEBVIEW2
  if (!controller || hwnd == nullptr) return;
  RECT r{};
  ::GetClientRect(hwnd, &r);
  controller->put_Bounds(r);
#endif
}

void WebView2Window::Impl::teardown() {
#if NESTORA_WITH_WEBVIEW2
  view.reset();
  if (controller) controller->Close();
  controller.reset();
  environment.reset();
#endif
}

void WebView2Window::Impl::window_gone() {
  if (quiet || closed_reported) return;
  closed_reported = true;
  // Either callback may destroy the owner; copies keep them alive while they run.
  if (failure && callbacks.failed) {
    auto failed = callbacks.failed;
    failed(*failure);
  }
  if (quiet) return;
  if (callbacks.closed) {
    auto closed = callbacks.closed;
    closed();
  }
}

void WebView2Window::Impl::fail(std::string why) {
  if (failure) return;
  logging::debug("web-view window: the web view cannot go on", {logging::field("err", why)});
  failure = std::move(why);
  if (hwnd == nullptr) return;
  ::ShowWindow(hwnd, SW_HIDE);
  // Not inside the runtime's callback that brought the news: the window closes from the loop.
  close_soon();
}

void WebView2Window::Impl::close_soon() {
  closing = true;
  if (hwnd != nullptr) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

#if NESTORA_WITH_WEBVIEW2

void WebView2Window::Impl::environment_ready(HRESULT hr, ICoreWebView2Environment* env) {
  if (hwnd == nullptr || failure) return;
  if (FAILED(hr) || env == nullptr) {
    return fail(std::string(kWebView2Unavailable) + "starting the WebView2 Runtime failed: " + hresult_text(hr));
  }
  environment = Com<ICoreWebView2Environment>::share(env);
  std::weak_ptr<Impl> weak = weak_from_this();
  auto done = Com<ControllerDone>::adopt(new ControllerDone([weak](HRESULT result, ICoreWebView2Controller* created) {
    if (auto self = weak.lock()) {
      self->controller_ready(result, created);
    } else if (created != nullptr) {
      created->Close();  // the window went while the web view was being made
    }
    return S_OK;
  }));
  hr = environment->CreateCoreWebView2Controller(hwnd, done.get());
  if (FAILED(hr)) fail(std::string(kWebView2Unavailable) + "creating the web view failed: " + hresult_text(hr));
}

void WebView2Window::Impl::controller_ready(HRESULT hr, ICoreWebView2Controller* created) {
  if (hwnd == nullptr || failure) {
    if (created != nullptr) created->Close();
    return;
  }
  if (FAILED(hr) || created == nullptr) {
    return fail(std::string(kWebView2Unavailable) + "creating the web view failed: " + hresult_text(hr));
  }
  controller = Com<ICoreWebView2Controller>::share(created);
  if (auto r = set_up_view(); !r) {
    return fail(std::string(kWebView2Unavailable) + "setting up the web view failed: " + r.error_text());
  }
}

Result<void> WebView2Window::Impl::set_up_view() {
  auto check = [](HRESULT hr, const char* step) -> Result<void> {
    if (FAILED(hr)) return Error{std::string(step) + ": " + hresult_text(hr)};
    return ok();
  };
  NESTORA_TRY_VOID(check(controller->get_CoreWebView2(view.put()), "get_CoreWebView2"));

  Com<ICoreWebView2Settings> settings;
  NESTORA_TRY_VOID(check(view->get_Settings(settings.put()), "get_Settings"));
  NESTORA_TRY_VOID(check(settings->put_IsWebMessageEnabled(TRUE), "IsWebMessageEnabled"));
  NESTORA_TRY_VOID(check(settings->put_AreDevToolsEnabled(FALSE), "AreDevToolsEnabled"));
  NESTORA_TRY_VOID(check(settings->put_AreDefaultContextMenusEnabled(FALSE), "AreDefaultContextMenusEnabled"));
  NESTORA_TRY_VOID(check(settings->put_IsStatusBarEnabled(FALSE), "IsStatusBarEnabled"));
  NESTORA_TRY_VOID(check(settings->put_IsZoomControlEnabled(FALSE), "IsZoomControlEnabled"));
  NESTORA_TRY_VOID(check(settings->put_AreHostObjectsAllowed(FALSE), "AreHostObjectsAllowed"));
  // Reload, print, find and the like make no sense in a form window. Older runtimes lack the
  // setting; the window works without it.
  Com<ICoreWebView2Settings3> settings3;
  if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.put())))) {
    settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  EventRegistrationToken token{};
  const std::wstring filter = win::widen(webview2::kOrigin) + L"*";
  NESTORA_TRY_VOID(check(view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                         "AddWebResourceRequestedFilter"));
  auto resource = Com<ResourceRequested>::adopt(
      new ResourceRequested([weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (auto self = weak.lock()) self->serve(args);
        return S_OK;
      }));
  NESTORA_TRY_VOID(check(view->add_WebResourceRequested(resource.get(), &token), "add_WebResourceRequested"));

  auto navigation = Com<NavigationStarting>::adopt(
      new NavigationStarting([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        const std::string url = take_string(raw);
        if (!webview2::is_own_url(url)) {
          logging::warn("web-view window: refused to leave the page", {logging::field("url", url)});
          args->put_Cancel(TRUE);
        }
        return S_OK;
      }));
  NESTORA_TRY_VOID(check(view->add_NavigationStarting(navigation.get(), &token), "add_NavigationStarting"));

  auto new_window = Com<NewWindowRequested>::adopt(
      new NewWindowRequested([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled without a window of ours: nothing opens, in the runtime or in a browser.
        logging::warn("web-view window: refused to open a new window");
        args->put_Handled(TRUE);
        return S_OK;
      }));
  NESTORA_TRY_VOID(check(view->add_NewWindowRequested(new_window.get(), &token), "add_NewWindowRequested"));

  auto close = Com<CloseRequested>::adopt(new CloseRequested([weak](ICoreWebView2*, IUnknown*) {
    if (auto self = weak.lock()) self->close_soon();
    return S_OK;
  }));
  NESTORA_TRY_VOID(check(view->add_WindowCloseRequested(close.get(), &token), "add_WindowCloseRequested"));

  auto message = Com<MessageReceived>::adopt(
      new MessageReceived([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (auto self = weak.lock()) self->message_from_page(args);
        return S_OK;
      }));
  NESTORA_TRY_VOID(check(view->add_WebMessageReceived(message.get(), &token), "add_WebMessageReceived"));

  auto process =
      Com<ProcessFailed>::adopt(new ProcessFailed([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        // Without its browser process the view stays blank for good; a window that cannot
        // work goes, so the next open starts afresh.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          if (auto self = weak.lock()) self->fail(std::string(kWebView2Unavailable) + "the WebView2 Runtime stopped");
        }
        return S_OK;
      }));
  NESTORA_TRY_VOID(check(view->add_ProcessFailed(process.get(), &token), "add_ProcessFailed"));

  fit_controller();
  NESTORA_TRY_VOID(check(controller->put_IsVisible(TRUE), "IsVisible"));
  NESTORA_TRY_VOID(check(view->Navigate(win::widen(webview2::page_url(spec.page)).c_str()), "Navigate"));
  if (::GetForegroundWindow() == hwnd) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return ok();
}

void WebView2Window::Impl::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment) return;
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put()))) return;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const std::string url = take_string(raw);
  const webview2::PageResponse page = webview2::respond(url);
  if (page.status != 200) logging::warn("web-view window: no such file", {logging::field("url", url)});
  auto stream = Com<IStream>::adopt(::SHCreateMemStream(page.body, static_cast<UINT>(page.size)));
  if (!stream) return;
  Com<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = environment->CreateWebResourceResponse(stream.get(), page.status, win::widen(page.reason).c_str(),
                                                            win::widen(page.headers).c_str(), response.put());
  if (FAILED(hr)) {
    logging::warn("web-view window: cannot answer a request",
                  {logging::field("url", url), logging::field("err", hresult_text(hr))});
    return;
  }
  args->put_Response(response.get());
}

void WebView2Window::Impl::message_from_page(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  args->get_Source(&raw);
  const std::string source = take_string(raw);
  if (!webview2::is_own_url(source)) {
    logging::warn("web-view window: ignored a message from another page", {logging::field("source", source)});
    return;
  }
  raw = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&raw))) return;
  const std::string text = take_string(raw);
  std::visit(
      [this, &text](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, webview2::BridgeInvoke>) {
          if (closing) {
            logging::warn("web-view window: refused a call after the window was closed",
                          {logging::field("name", m.name)});
            answer(weak_from_this(), callbacks.post_to_ui, webview2::reject_message(m.id, "the window was closed"));
          } else if (text.size() > webview2::kMaxMessageBytes) {
            logging::warn("web-view window: refused a call longer than 1 MiB", {logging::field("name", m.name)});
            answer(weak_from_this(), callbacks.post_to_ui,
                   webview2::reject_message(m.id, "the call is longer than 1 MiB"));
          } else {
            invoke(std::move(m));
          }
        } else if constexpr (std::is_same_v<M, webview2::BridgeClose>) {
          close_soon();
        } else if constexpr (std::is_same_v<M, webview2::BridgeRefuse>) {
          logging::warn("web-view window: refused a call from the page", {logging::field("err", m.error)});
          answer(weak_from_this(), callbacks.post_to_ui, webview2::reject_message(m.id, m.error));
        } else {
          logging::warn("web-view window: ignored a message from the page", {logging::field("err", m.why)});
        }
      },
      webview2::read_bridge_message(text));
}

void WebView2Window::Impl::invoke(webview2::BridgeInvoke call) {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto post_to_ui = callbacks.post_to_ui;
  const std::uint64_t id = call.id;
  // The page would not get a longer answer (as on Linux): the call is rejected instead.
  auto send = [weak, post_to_ui, id](std::string message) {
    if (message.size() > webview2::kMaxMessageBytes) {
      message = webview2::reject_message(id, "the command result is longer than 1 MiB");
    }
    answer(weak, post_to_ui, std::move(message));
  };
  CommandReply reply([send, id](std::string value) { send(webview2::resolve_message(id, value)); },
                     [send, id](std::string error) { send(webview2::reject_message(id, error)); });
  if (!callbacks.invoke) {
    reply.reject("no command handler");
    return;
  }
  auto handler = callbacks.invoke;
  handler(call.name, call.args_json, std::move(reply));
}

void WebView2Window::Impl::answer(std::weak_ptr<Impl> weak,
                                  const std::function<void(std::function<void()>)>& post_to_ui, std::string message) {
  if (!post_to_ui) return;
  post_to_ui([weak = std::move(weak), message = std::move(message)] {
    if (auto self = weak.lock()) self->deliver_answer(message);
  });
}

void WebView2Window::Impl::deliver_answer(const std::string& message) {
  if (!view) return;
  const HRESULT hr = view->PostWebMessageAsJson(win::widen(message).c_str());
  if (FAILED(hr)) logging::warn("web-view window: cannot answer the page", {logging::field("err", hresult_text(hr))});
}

#endif  // NESTORA_WITH_WEBVIEW2

WebView2Window::WebView2Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView2Window::~WebView2Window() {
  impl_->quiet = true;
  impl_->callbacks = {};
  if (impl_->hwnd != nullptr) ::DestroyWindow(impl_->hwnd);
}

Result<std::unique_ptr<WebView2Window>> WebView2Window::open(const WindowSpec& spec, WebView2Callbacks callbacks) {
#if NESTORA_WITH_WEBVIEW2
  NESTORA_TRY(loader, load_loader());
  NESTORA_TRY(data_folder, user_data_folder());

  auto impl = std::make_shared<Impl>();
  impl->spec = spec;
  impl->callbacks = std::move(callbacks);
  std::unique_ptr<WebView2Window> window(new WebView2Window(impl));

  // The runtime is asked first, so that a machine without it never sees a window. It may
  // answer inside the call (it does when there is none): that answer is this call's result,
  // kept until the window exists.
  struct Start {
    bool inside = true;
    HRESULT hr = S_OK;
    Com<ICoreWebView2Environment> environment;
  };
  auto start = std::make_shared<Start>();
  std::weak_ptr<Impl> weak = impl;
  auto done = Com<EnvironmentDone>::adopt(new EnvironmentDone([weak, start](HRESULT hr, ICoreWebView2Environment* env) {
    if (start->inside) {
      start->hr = FAILED(hr) ? hr : (env == nullptr ? E_POINTER : S_OK);
      start->environment = Com<ICoreWebView2Environment>::share(env);
      return S_OK;
    }
    if (auto self = weak.lock()) self->environment_ready(hr, env);
    return S_OK;
  }));
  HRESULT hr = loader->create_environment(nullptr, data_folder->c_str(), nullptr, done.get());
  start->inside = false;
  if (SUCCEEDED(hr)) hr = start->hr;
  if (FAILED(hr)) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      return unavailable(
          "no WebView2 Runtime is installed (CreateCoreWebView2EnvironmentWithOptions: " + hresult_text(hr) + ")");
    }
    return unavailable("the WebView2 Runtime could not be started (CreateCoreWebView2EnvironmentWithOptions: " +
                       hresult_text(hr) + ")");
  }

  // An environment that arrives later finds no owner to tell if this fails: it is dropped.
  NESTORA_TRY_VOID(impl->create_window());
  if (start->environment) impl->environment_ready(S_OK, start->environment.get());
  if (impl->hwnd == nullptr) return Error{"the web-view window closed while it opened"};
  ::ShowWindow(impl->hwnd, SW_SHOWNORMAL);
  // A program started minimised makes its first window minimised too.
  if (::IsIconic(impl->hwnd)) ::ShowWindow(impl->hwnd, SW_RESTORE);
  ::SetForegroundWindow(impl->hwnd);
  // From here on the owner hears of the window's end; before, the error above says it all.
  impl->quiet = false;
  return window;
#else
  (void)spec;
  (void)callbacks;
  return unavailable("this build of the program has no WebView2 support");
#endif
}

Result<void> WebView2Window::focus() {
  HWND hwnd = impl_->hwnd;
  if (hwnd == nullptr) return Error{"the web-view window is closed"};
  if (::IsIconic(hwnd)) {
    ::ShowWindow(hwnd, SW_RESTORE);
  } else {
    ::ShowWindow(hwnd, SW_SHOW);
  }
  // The system may keep another program in front (the focus rules); the task bar button
  // flashes then, which is all a program may do.
  if (!::SetForegroundWindow(hwnd)) logging::debug("web-view window: the system kept another window in front");
  return ok();
}

void WebView2Window::close() { impl_->close_soon(); }

WebView2Help webview2_unavailable_help(const std::string& err) {
  std::string details = err;
  if (details.rfind(kWebView2Unavailable, 0) == 0) details.erase(0, kWebView2Unavailable.size());
  WebView2Help help;
  if (err.find("WebView2Loader.dll") != std::string::npos) {
    help.text =
        "This window needs the file WebView2Loader.dll, which belongs beside the program and is missing or "
        "damaged. Installing the program again puts it back.\n\nDetails: " +
        details;
  } else {
    // The address stays in the text for whoever cannot open a browser here.
    help.text =
        "This window needs the Microsoft Edge WebView2 Runtime, which is missing on this computer or could not "
        "be started.\n\nInstall the Evergreen WebView2 Runtime from Microsoft: " +
        std::string(kWebView2DownloadUrl) +
        " (choose \"Evergreen Bootstrapper\"), then try again.\n\nDetails: " + details +
        "\n\nOpen the download page now?";
    help.offer_download = true;
  }
  return help;
}

}  // namespace nestora::platform
