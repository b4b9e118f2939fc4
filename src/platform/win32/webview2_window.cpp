// The WebView2 window.
//
// Implements: a top-level window sized for its monitor's DPI, the web view filling it, the
// pages served from the files compiled into the program at a private https origin, the
// page's bridge (calls answered from any thread, posted back to this one), window.close()
// and the page's own close message, refusal of every navigation and new window outside the
// origin, developer tools, context menu, status bar, zoom and browser keys off.
// Leaves out: more than one page per window, printing, downloads, permissions (all refused
// by the runtime's defaults or by the content policy), recovery of a crashed page.
// The loader is webview2_loader.cpp's; a build without the WebView2 SDK has
// webview2_window_none.cpp in place of this file.
#include "platform/win32/webview2_window.h"

#include <windows.h>
// windows.h first: these need its types.
#include <WebView2.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.h"
#include "platform/private_files.h"
#include "platform/webview/bridge.h"
#include "platform/win32/com.h"
#include "platform/win32/webview2_loader.h"
#include "platform/win32/webview2_page.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {
namespace {

namespace fs = std::filesystem;
using com::ComPtr;
using com::hresult_text;
using com::take_string;

constexpr wchar_t kClassName[] = L"NestoraWebView2Window";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// The runtime is missing or cannot do its part: the user is offered its download.
Error runtime_missing(const std::string& what) {
  return Error{std::string(kWebView2Unavailable) + what, ErrorKind::WebView2RuntimeMissing};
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

using EnvironmentDone =
    com::Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                 IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerDone =
    com::Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ResourceRequested =
    com::Handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
                 ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting =
    com::Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
                 ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    com::Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
                 ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using CloseRequested = com::Handler<ICoreWebView2WindowCloseRequestedEventHandler,
                                    IID_ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>;
using MessageReceived =
    com::Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
                 ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = com::Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                                   ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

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
  std::optional<Error> failure;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);

  Result<void> create_window();
  void fit_controller();
  void teardown();
  void window_gone();
  // The web view cannot go on: the window closes and `failed` is reported with `why`.
  void fail(Error why);
  void close_soon();

  void environment_ready(HRESULT hr, ICoreWebView2Environment* env);
  void controller_ready(HRESULT hr, ICoreWebView2Controller* created);
  Result<void> set_up_view();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void message_from_page(ICoreWebView2WebMessageReceivedEventArgs* args);
  void invoke(webview::BridgeInvoke call);
  // Any thread: `message` goes to the page from the main thread (callbacks.post_to_ui), if the
  // window is still there by then; nobody waits for it otherwise.
  static void answer(std::weak_ptr<Impl> weak, const std::function<void(std::function<void()>)>& post_to_ui,
                     std::string message);
  void deliver_answer(const std::string& message);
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
    case WM_SETFOCUS:
      if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_MOVE:
      // The runtime places its own popups (a list's choices, the screen reader's view of the
      // page) from where the window was: it is told when that changes.
      if (controller) controller->NotifyParentWindowPositionChanged();
      return 0;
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
  if (!controller || hwnd == nullptr) return;
  RECT r{};
  ::GetClientRect(hwnd, &r);
  controller->put_Bounds(r);
}

void WebView2Window::Impl::teardown() {
  view.Reset();
  if (controller) controller->Close();
  controller.Reset();
  environment.Reset();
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

void WebView2Window::Impl::fail(Error why) {
  if (failure) return;
  logging::debug("web-view window: the web view cannot go on", {logging::field("err", why.text)});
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

void WebView2Window::Impl::environment_ready(HRESULT hr, ICoreWebView2Environment* env) {
  if (hwnd == nullptr || failure) return;
  if (FAILED(hr) || env == nullptr) {
    return fail(runtime_missing("starting the WebView2 Runtime failed: " + hresult_text(hr)));
  }
  environment = env;
  std::weak_ptr<Impl> weak = weak_from_this();
  auto done = ControllerDone::make([weak](HRESULT result, ICoreWebView2Controller* created) {
    if (auto self = weak.lock()) {
      self->controller_ready(result, created);
    } else if (created != nullptr) {
      created->Close();  // the window went while the web view was being made
    }
    return S_OK;
  });
  hr = environment->CreateCoreWebView2Controller(hwnd, done.Get());
  if (FAILED(hr)) fail(runtime_missing("creating the web view failed: " + hresult_text(hr)));
}

void WebView2Window::Impl::controller_ready(HRESULT hr, ICoreWebView2Controller* created) {
  if (hwnd == nullptr || failure) {
    if (created != nullptr) created->Close();
    return;
  }
  if (FAILED(hr) || created == nullptr) {
    return fail(runtime_missing("creating the web view failed: " + hresult_text(hr)));
  }
  controller = created;
  if (auto r = set_up_view(); !r) {
    return fail(runtime_missing("setting up the web view failed: " + r.error_text()));
  }
}

Result<void> WebView2Window::Impl::set_up_view() {
  auto check = [](HRESULT hr, const char* step) -> Result<void> {
    if (FAILED(hr)) return Error{std::string(step) + ": " + hresult_text(hr)};
    return ok();
  };
  NESTORA_TRY_VOID(check(controller->get_CoreWebView2(view.ReleaseAndGetAddressOf()), "get_CoreWebView2"));

  ComPtr<ICoreWebView2Settings> settings;
  NESTORA_TRY_VOID(check(view->get_Settings(settings.ReleaseAndGetAddressOf()), "get_Settings"));
  NESTORA_TRY_VOID(check(settings->put_IsWebMessageEnabled(TRUE), "IsWebMessageEnabled"));
  NESTORA_TRY_VOID(check(settings->put_AreDevToolsEnabled(FALSE), "AreDevToolsEnabled"));
  NESTORA_TRY_VOID(check(settings->put_AreDefaultContextMenusEnabled(FALSE), "AreDefaultContextMenusEnabled"));
  NESTORA_TRY_VOID(check(settings->put_IsStatusBarEnabled(FALSE), "IsStatusBarEnabled"));
  NESTORA_TRY_VOID(check(settings->put_IsZoomControlEnabled(FALSE), "IsZoomControlEnabled"));
  NESTORA_TRY_VOID(check(settings->put_AreHostObjectsAllowed(FALSE), "AreHostObjectsAllowed"));
  // Reload, print, find and the like make no sense in a form window. Older runtimes lack the
  // setting; the window works without it.
  ComPtr<ICoreWebView2Settings3> settings3;
  if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                         reinterpret_cast<void**>(settings3.ReleaseAndGetAddressOf())))) {
    settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  EventRegistrationToken token{};
  const std::wstring filter = win::widen(webview2::kOrigin) + L"*";
  NESTORA_TRY_VOID(check(view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                         "AddWebResourceRequestedFilter"));
  auto resource = ResourceRequested::make([weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (auto self = weak.lock()) self->serve(args);
    return S_OK;
  });
  NESTORA_TRY_VOID(check(view->add_WebResourceRequested(resource.Get(), &token), "add_WebResourceRequested"));

  auto navigation = NavigationStarting::make([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    const std::string url = take_string(raw);
    if (!webview2::is_own_url(url)) {
      logging::warn("web-view window: refused to leave the page", {logging::field("url", url)});
      args->put_Cancel(TRUE);
    }
    return S_OK;
  });
  NESTORA_TRY_VOID(check(view->add_NavigationStarting(navigation.Get(), &token), "add_NavigationStarting"));

  auto new_window = NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Handled without a window of ours: nothing opens, in the runtime or in a browser.
    logging::warn("web-view window: refused to open a new window");
    args->put_Handled(TRUE);
    return S_OK;
  });
  NESTORA_TRY_VOID(check(view->add_NewWindowRequested(new_window.Get(), &token), "add_NewWindowRequested"));

  auto close = CloseRequested::make([weak](ICoreWebView2*, IUnknown*) {
    if (auto self = weak.lock()) self->close_soon();
    return S_OK;
  });
  NESTORA_TRY_VOID(check(view->add_WindowCloseRequested(close.Get(), &token), "add_WindowCloseRequested"));

  auto message = MessageReceived::make([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (auto self = weak.lock()) self->message_from_page(args);
    return S_OK;
  });
  NESTORA_TRY_VOID(check(view->add_WebMessageReceived(message.Get(), &token), "add_WebMessageReceived"));

  auto process = ProcessFailed::make([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    args->get_ProcessFailedKind(&kind);
    // Without its browser process the view stays blank for good; a window that cannot
    // work goes, so the next open starts afresh.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      if (auto self = weak.lock()) self->fail(runtime_missing("the WebView2 Runtime stopped"));
    }
    return S_OK;
  });
  NESTORA_TRY_VOID(check(view->add_ProcessFailed(process.Get(), &token), "add_ProcessFailed"));

  fit_controller();
  NESTORA_TRY_VOID(check(controller->put_IsVisible(TRUE), "IsVisible"));
  NESTORA_TRY_VOID(check(view->Navigate(win::widen(webview2::page_url(spec.page)).c_str()), "Navigate"));
  if (::GetForegroundWindow() == hwnd) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return ok();
}

void WebView2Window::Impl::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment) return;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.ReleaseAndGetAddressOf()))) return;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const std::string url = take_string(raw);
  const webview2::PageResponse page = webview2::respond(url);
  if (page.status != 200) logging::warn("web-view window: no such file", {logging::field("url", url)});
  auto stream = com::adopt(::SHCreateMemStream(page.body, static_cast<UINT>(page.size)));
  if (!stream) return;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr =
      environment->CreateWebResourceResponse(stream.Get(), page.status, win::widen(page.reason).c_str(),
                                             win::widen(page.headers).c_str(), response.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    logging::warn("web-view window: cannot answer a request",
                  {logging::field("url", url), logging::field("err", hresult_text(hr))});
    return;
  }
  args->put_Response(response.Get());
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
        if constexpr (std::is_same_v<M, webview::BridgeInvoke>) {
          if (closing) {
            logging::warn("web-view window: refused a call after the window was closed",
                          {logging::field("name", m.name)});
            answer(weak_from_this(), callbacks.post_to_ui, webview::reject_message(m.id, webview::kWindowClosed));
          } else if (text.size() > webview::kMaxMessageBytes) {
            logging::warn("web-view window: refused a call longer than 1 MiB", {logging::field("name", m.name)});
            answer(weak_from_this(), callbacks.post_to_ui, webview::reject_message(m.id, webview::kCallTooLong));
          } else {
            invoke(std::move(m));
          }
        } else if constexpr (std::is_same_v<M, webview::BridgeClose>) {
          close_soon();
        } else if constexpr (std::is_same_v<M, webview::BridgeRefuse>) {
          logging::warn("web-view window: refused a call from the page", {logging::field("err", m.error)});
          answer(weak_from_this(), callbacks.post_to_ui, webview::reject_message(m.id, m.error));
        } else {
          logging::warn("web-view window: ignored a message from the page", {logging::field("err", m.why)});
        }
      },
      webview::read_bridge_message(text, webview::PageBridge::messages));
}

void WebView2Window::Impl::invoke(webview::BridgeInvoke call) {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto post_to_ui = callbacks.post_to_ui;
  const std::uint64_t id = call.id;
  // The page would not get a longer answer (as on Linux): the call is rejected instead.
  auto send = [weak, post_to_ui, id](std::string message) {
    if (message.size() > webview::kMaxMessageBytes) {
      message = webview::reject_message(id, webview::kResultTooLong);
    }
    answer(weak, post_to_ui, std::move(message));
  };
  CommandReply reply([send, id](std::string value) { send(webview::resolve_message(id, value)); },
                     [send, id](std::string error) { send(webview::reject_message(id, error)); });
  if (!callbacks.invoke) {
    reply.reject("no command handler");
    return;
  }
  auto handler = callbacks.invoke;
  handler(call.name, call.args.text(), std::move(reply));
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

WebView2Window::WebView2Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView2Window::~WebView2Window() {
  impl_->quiet = true;
  impl_->callbacks = {};
  if (impl_->hwnd != nullptr) ::DestroyWindow(impl_->hwnd);
}

Result<std::unique_ptr<WebView2Window>> WebView2Window::open(const WindowSpec& spec, WebView2Callbacks callbacks) {
  const webview2::Loader loader = NESTORA_TRY(webview2::load_loader());
  const fs::path data_folder = NESTORA_TRY(user_data_folder());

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
    ComPtr<ICoreWebView2Environment> environment;
  };
  auto start = std::make_shared<Start>();
  std::weak_ptr<Impl> weak = impl;
  auto done = EnvironmentDone::make([weak, start](HRESULT hr, ICoreWebView2Environment* env) {
    if (start->inside) {
      start->hr = FAILED(hr) ? hr : (env == nullptr ? E_POINTER : S_OK);
      start->environment = env;
      return S_OK;
    }
    if (auto self = weak.lock()) self->environment_ready(hr, env);
    return S_OK;
  });
  HRESULT hr = loader.create_environment(nullptr, data_folder.c_str(), nullptr, done.Get());
  start->inside = false;
  if (SUCCEEDED(hr)) hr = start->hr;
  if (FAILED(hr)) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      return runtime_missing(
          "no WebView2 Runtime is installed (CreateCoreWebView2EnvironmentWithOptions: " + hresult_text(hr) + ")");
    }
    return runtime_missing("the WebView2 Runtime could not be started (CreateCoreWebView2EnvironmentWithOptions: " +
                           hresult_text(hr) + ")");
  }

  // An environment that arrives later finds no owner to tell if this fails: it is dropped.
  NESTORA_TRY_VOID(impl->create_window());
  if (start->environment) impl->environment_ready(S_OK, start->environment.Get());
  if (impl->hwnd == nullptr) return Error{"the web-view window closed while it opened"};
  ::ShowWindow(impl->hwnd, SW_SHOWNORMAL);
  // A program started minimised makes its first window minimised too.
  if (::IsIconic(impl->hwnd)) ::ShowWindow(impl->hwnd, SW_RESTORE);
  ::SetForegroundWindow(impl->hwnd);
  // From here on the owner hears of the window's end; before, the error above says it all.
  impl->quiet = false;
  return window;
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

}  // namespace nestora::platform
