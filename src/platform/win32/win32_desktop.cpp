// The Win32 desktop; what it implements and what it leaves out heads win32_desktop.h. This
// file has the loop and its hidden window, the session's end, the dialogs, the clipboard and
// URLs, and the windows; the tray is in win32_tray.cpp.
#include "platform/win32/win32_desktop.h"

// windows.h (through the header) first: these need its types.
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/os.h"
#include "platform/win32/webview2_window.h"
#include "platform/win32/win32_tray.h"
#include "platform/windows/interrupts_win.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace {

// The hidden window's own message; the tray's are in win32_tray.h.
constexpr UINT kRunPosted = WM_APP + 1;
// How long a sign-out may keep the session waiting for the backend to stop.
constexpr DWORD kSessionEndWaitMs = 25000;

}  // namespace

// ---------------------------------------------------------------- the loop

Result<std::shared_ptr<Win32Desktop>> Win32Desktop::open() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Win32Desktop::window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kTrayWindowClass;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error{"RegisterClassExW: " + win::last_error_text()};
  }
  auto desktop = std::shared_ptr<Win32Desktop>(new Win32Desktop());
  // Made here, on the thread that will run the loop, so that a session without a desktop
  // (a service, Wine without a display) is known before the choice of desktop is final.
  if (auto r = desktop->create_window(); !r) return r.error();
  return desktop;
}

Result<void> Win32Desktop::create_window() {
  // The web view and the shell's dialogs want a single-threaded apartment on this thread.
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  com_initialised_ = SUCCEEDED(hr);
  if (!com_initialised_) logging::warn("COM could not be initialised", {logging::field("err", win::error_text(hr))});

  // A hidden top-level window, not a message-only one: those never see broadcasts such as
  // TaskbarCreated and the sign-out messages.
  hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"ZAV Nestora", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            ::GetModuleHandleW(nullptr), this);
  if (!hwnd_) {
    const DWORD err = ::GetLastError();
    // Wine without a display fails here without saying why.
    return Error{"CreateWindowExW: " +
                 (err != 0 ? win::error_text(err) : std::string("no desktop to show windows on"))};
  }
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated run would otherwise not hear a restarted Explorer.
  if (taskbar_created_) ::ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  return ok();
}

Win32Desktop::~Win32Desktop() {
  // Before COM goes: the web views are COM objects.
  close_windows();
  tray_.reset();
  if (hwnd_) ::DestroyWindow(hwnd_);
  if (com_initialised_) ::CoUninitialize();
}

Result<void> Win32Desktop::start_impl() {
  if (!hwnd_) return Error{"the desktop's window is gone"};
  std::lock_guard lock(mu_);
  posted_to_ = hwnd_;
  if (!queue_.empty() && !wake_posted_) wake_posted_ = ::PostMessageW(hwnd_, kRunPosted, 0, 0) != FALSE;
  return ok();
}

void Win32Desktop::loop_impl() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void Win32Desktop::quit_loop_impl(int code, bool) {
  quitting_ = true;
  ::PostQuitMessage(code);
}

void Win32Desktop::stop_impl() {
  // The windows are gone already (the base closed them).
  close_message_boxes();
  if (tray_) tray_->remove();
  {
    std::lock_guard lock(mu_);
    posted_to_ = nullptr;
  }
}

void Win32Desktop::post_impl(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  // One wake-up message for any number of queued functions: the queue never floods the
  // window's message queue (it holds at most 10000 messages).
  if (wake_posted_ || !posted_to_) return;
  wake_posted_ = ::PostMessageW(posted_to_, kRunPosted, 0, 0) != FALSE;
}

void Win32Desktop::run_posted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    wake_posted_ = false;
  }
  for (auto& fn : batch) guarded("posted work", fn);
}

LRESULT CALLBACK Win32Desktop::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Desktop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || self->hwnd_ != hwnd) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->handle(msg, wparam, lparam);
}

LRESULT Win32Desktop::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kRunPosted) {
    run_posted();
    return 0;
  }
  if (tray_ && tray_->handle(msg, wparam, lparam)) return 0;
  // Before the tray exists, Explorer's restart has nothing of ours to add again.
  if (taskbar_created_ != 0 && msg == taskbar_created_) return 0;
  switch (msg) {
    case WM_TIMER: return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wparam) end_session();
      return 0;
    case WM_CLOSE:
      // Only the program itself ends the loop (the exit rules); a stray close is ignored.
      return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd_, msg, wparam, lparam);
}

// Windows may end the process as soon as WM_ENDSESSION returns, so the ordered exit (which
// stops the backend) runs to its end inside this message, bounded.
void Win32Desktop::end_session() {
  if (quitting_) return;
  deliver_session_end();
  const ULONGLONG deadline = ::GetTickCount64() + kSessionEndWaitMs;
  int code = 0;
  bool quit_seen = false;
  while (!quit_seen) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) break;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        code = static_cast<int>(msg.wParam);
        quit_seen = true;
        break;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  if (quit_seen) {
    // The outer loop ends on it too, and the exit handler runs before this returns to Windows.
    ::PostQuitMessage(code);
  } else {
    logging::warn("the session ended before the shell finished stopping");
  }
  logging::flush();
}

// ---------------------------------------------------------------- dialogs

void Win32Desktop::message_box(const std::wstring& title, const std::wstring& text, UINT flags,
                               std::function<void(int)> done) {
  // Each box on a thread of its own: MessageBoxW waits for the user, and the loop must not.
  std::thread([this, title, text, flags, done = std::move(done)]() mutable {
    const DWORD me = ::GetCurrentThreadId();
    {
      std::lock_guard lock(mu_);
      box_threads_.insert(me);
    }
    // No owner window: the box gets a taskbar button and comes to the front by itself.
    const int result = ::MessageBoxW(nullptr, text.c_str(), title.c_str(), flags | MB_SETFOREGROUND | MB_TOPMOST);
    {
      std::lock_guard lock(mu_);
      box_threads_.erase(me);
    }
    if (done) post([done = std::move(done), result] { done(result); });
  }).detach();
}

void Win32Desktop::close_message_boxes() {
  std::set<DWORD> threads;
  {
    std::lock_guard lock(mu_);
    threads = box_threads_;
  }
  for (DWORD id : threads) {
    ::EnumThreadWindows(
        id,
        [](HWND box, LPARAM) -> BOOL {
          ::PostMessageW(box, WM_CLOSE, 0, 0);
          return TRUE;
        },
        0);
  }
}

void Win32Desktop::show_notice_impl(const Notice& notice, std::function<void()> closed) {
  const UINT icon = notice.kind == DialogKind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
  message_box(win::widen(text::lossy_utf8(notice.title)), win::widen(text::lossy_utf8(notice.text)), MB_OK | icon,
              [closed = std::move(closed)](int) {
                if (closed) closed();
              });
}

void Win32Desktop::show_fatal_error_impl(const Notice& notice, std::chrono::milliseconds limit) {
  // Right here, not on a thread of the box's own: the process ends when it closes. A thread
  // timer closes a box nobody answers; the box's own loop dispatches it.
  const auto ms = std::clamp<long long>(limit.count(), 1, USER_TIMER_MAXIMUM);
  const UINT_PTR timer = ::SetTimer(nullptr, 0, static_cast<UINT>(ms), [](HWND, UINT, UINT_PTR, DWORD) {
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM) -> BOOL {
          ::PostMessageW(window, WM_CLOSE, 0, 0);
          return TRUE;
        },
        0);
  });
  ::MessageBoxW(nullptr, win::widen(text::lossy_utf8(notice.text)).c_str(),
                win::widen(text::lossy_utf8(notice.title)).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  if (timer != 0) ::KillTimer(nullptr, timer);
}

void Win32Desktop::ask_impl(const Question& question, std::function<void(Answer)> answered) {
  const UINT icon = question.kind == DialogKind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
  // A message box has fixed buttons: Yes/No where the question asks that, OK/Cancel else.
  const bool yes_no = question.yes_label == "Yes" && question.no_label == "No";
  message_box(win::widen(text::lossy_utf8(question.title)), win::widen(text::lossy_utf8(question.text)),
              (yes_no ? MB_YESNOCANCEL : MB_OKCANCEL) | icon, [yes_no, answered = std::move(answered)](int result) {
                switch (result) {
                  case IDOK:
                  case IDYES: answered(Answer::Yes); break;
                  case IDNO: answered(Answer::No); break;
                  case IDCANCEL:
                    // On an OK/Cancel box, Cancel is the "no" button.
                    answered(yes_no ? Answer::Cancel : Answer::No);
                    break;
                  default: answered(Answer::Cancel); break;
                }
              });
}

// ---------------------------------------------------------------- clipboard and URLs

Result<void> Win32Desktop::write_clipboard(const std::string& text) {
  return call_on_main([this, text]() -> Result<void> {
    const std::wstring wide = win::widen(text::lossy_utf8(text));
    // Another program may hold the clipboard for a moment.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
      opened = ::OpenClipboard(hwnd_) != FALSE;
      if (!opened) ::Sleep(20);
    }
    if (!opened) return Error{"OpenClipboard: " + win::last_error_text()};
    struct Closer {
      ~Closer() { ::CloseClipboard(); }
    } closer;
    if (!::EmptyClipboard()) return Error{"EmptyClipboard: " + win::last_error_text()};
    const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return Error{"GlobalAlloc: " + win::last_error_text()};
    void* target = ::GlobalLock(memory);
    if (!target) {
      ::GlobalFree(memory);
      return Error{"GlobalLock: " + win::last_error_text()};
    }
    std::memcpy(target, wide.c_str(), bytes);
    ::GlobalUnlock(memory);
    // The clipboard owns the memory from here on; on failure it is still ours.
    if (!::SetClipboardData(CF_UNICODETEXT, memory)) {
      const std::string err = win::last_error_text();
      ::GlobalFree(memory);
      return Error{"SetClipboardData: " + err};
    }
    return ok();
  });
}

Result<void> Win32Desktop::open_url(const std::string& url) {
  auto opened = open_with_system(url);
  if (!opened) return opened.error();
  return ok();
}

// ---------------------------------------------------------------- windows

Result<std::unique_ptr<DesktopWindow>> Win32Desktop::make_window_impl(const WindowSpec& spec, WindowEvents events) {
  WebView2Callbacks callbacks{std::move(events), {}};
  callbacks.failed = [this, label = spec.label, title = spec.title](const Error& err) {
    logging::error("failed to open " + label + " window", {logging::field("err", err.text)});
    if (webview2_unavailable(err)) show_webview2_unavailable(title, err);
  };
  auto window = WebView2Window::open(spec, std::move(callbacks));
  if (!window) {
    // Beyond the log record the caller writes: the user chose the item and deserves to know
    // why nothing opens, and what to install.
    if (webview2_unavailable(window.error())) show_webview2_unavailable(spec.title, window.error());
    return window.error();
  }
  return std::unique_ptr<DesktopWindow>(std::move(*window));
}

void Win32Desktop::show_webview2_unavailable(const std::string& title, const Error& err) {
  const WebView2Help help = webview2_unavailable_help(err);
  if (!help.offer_download) {
    show_notice_impl(Notice{title, help.text, DialogKind::Error}, nullptr);
    return;
  }
  // Yes opens the page in the user's browser, through the same opener as every other link.
  message_box(win::widen(text::lossy_utf8(title)), win::widen(text::lossy_utf8(help.text)), MB_YESNO | MB_ICONERROR,
              [this](int result) {
                if (result != IDYES) return;
                const std::string url(kWebView2DownloadUrl);
                auto opened = open_url(url);
                if (opened) {
                  logging::info("opened the WebView2 download page", {logging::field("url", url)});
                } else {
                  logging::error("could not open the WebView2 download page",
                                 {logging::field("url", url), logging::field("err", opened.error_text())});
                }
              });
}

void Win32Desktop::release_for_exit_impl() {
  // Destroying a window here calls no callback of ours any more.
  close_windows();
  close_message_boxes();
  if (tray_) tray_->remove();
}

}  // namespace nestora::platform
