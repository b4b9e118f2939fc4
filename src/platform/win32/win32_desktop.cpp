#include "platform/win32/win32_desktop.h"

// windows.h (through the header) first: these need its types.
#include <objbase.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/os.h"
#include "platform/target.h"
#include "platform/win32/webview2_window.h"
#include "platform/windows/interrupts_win.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace {

constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kTrayCallback = WM_APP + 2;
constexpr UINT_PTR kAddIconTimer = 1;
// At sign-in the program may start before the taskbar exists; the icon is tried again until
// it does (TaskbarCreated also says so, when it comes).
constexpr UINT kAddIconRetryMs = 3000;
constexpr int kAddIconAttempts = 40;
constexpr UINT kFirstCommand = 100;
// How long a sign-out may keep the session waiting for the backend to stop.
constexpr DWORD kSessionEndWaitMs = 25000;

// Runs a handler that came through a window procedure: nothing may unwind into Windows.
template <typename Fn>
void guarded(const char* where, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logging::error("desktop callback failed", {logging::field("in", where), logging::field("err", e.what())});
  } catch (...) {
    logging::error("desktop callback failed", {logging::field("in", where)});
  }
}

// "CmdOrCtrl+Q" → "Ctrl+Q", the hint Windows menus show after a tab.
std::string accelerator_hint(const std::string& accel) {
  std::string out;
  std::size_t start = 0;
  while (start <= accel.size()) {
    std::size_t plus = accel.find('+', start);
    std::string part = accel.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    start = plus == std::string::npos ? accel.size() + 1 : plus + 1;
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Control") part = "Ctrl";
    if (part.empty()) return {};
    if (!out.empty()) out += '+';
    out += part;
  }
  return out;
}

// A menu label as Windows reads it: '&' marks a mnemonic, so a literal one is doubled.
std::wstring menu_text(const std::string& label, const std::optional<std::string>& accel) {
  std::wstring text;
  for (wchar_t c : win::widen(text::lossy_utf8(label))) {
    if (c == L'&') text += L'&';
    text += c;
  }
  if (accel) {
    auto hint = accelerator_hint(*accel);
    if (!hint.empty()) text += L"\t" + win::widen(hint);
  }
  return text;
}

// Copies `text` into a fixed-size field of NOTIFYICONDATAW, cut at a whole character.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  std::copy_n(text.data(), n, field);
  field[n] = L'\0';
}

class Win32MenuEntry final : public MenuItem, public std::enable_shared_from_this<Win32MenuEntry> {
 public:
  Win32MenuEntry(Win32Desktop* desktop, MenuItemSpec spec)
      : desktop_(desktop), spec_(std::move(spec)), text_(spec_.label) {}

  const std::string& id() const override { return spec_.id; }
  const MenuItemSpec& spec() const { return spec_; }
  std::string text() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  Result<void> set_text(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      text_ = text;
    }
    // Posted even on the main thread: the text is read when the change lands, so changes
    // from several threads end with the last one set.
    desktop_->post([self = shared_from_this()] { self->apply(); });
    return ok();
  }
  // Main thread: the menu this item was placed in, and its command id there.
  void attach(HMENU menu, UINT command) {
    menu_ = menu;
    command_ = command;
  }
  void apply() {
    if (!menu_) return;
    std::wstring label = menu_text(text(), spec_.accelerator);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = label.data();
    if (!::SetMenuItemInfoW(menu_, command_, FALSE, &info)) {
      logging::warn("menu item text not changed",
                    {logging::field("item", spec_.id), logging::field("err", win::last_error_text())});
    }
  }

 private:
  Win32Desktop* desktop_;
  MenuItemSpec spec_;
  mutable std::mutex mu_;
  std::string text_;
  HMENU menu_ = nullptr;
  UINT command_ = 0;
};

HICON load_product_icon(int size) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProductIconResource),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

// ---------------------------------------------------------------- the tray

struct Win32Desktop::Tray {
  TraySpec spec;
  HWND hwnd = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  bool icon_owned = false;
  std::wstring tooltip;
  std::map<UINT, std::string> commands;  // command id → item id
  bool shown = false;                    // the notification area holds our icon
  bool menu_open = false;
  int add_attempts = 0;

  ~Tray() {
    remove();
    if (menu) ::DestroyMenu(menu);
    if (icon && icon_owned) ::DestroyIcon(icon);
  }

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = kTrayIconId;
    nid.uFlags = flags;
    return nid;
  }

  // Adds the icon; false (with the reason logged by the caller) when the notification area
  // does not take it.
  bool add() {
    auto nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = icon;
    copy_field(nid.szTip, tooltip);
    if (!::Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    nid.uVersion = NOTIFYICON_VERSION_4;
    if (!::Shell_NotifyIconW(NIM_SETVERSION, &nid)) {
      logging::warn("tray icon: the notification area refused version 4 messages");
    }
    shown = true;
    return true;
  }

  void remove() {
    if (!shown) return;
    auto nid = data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    shown = false;
  }

  void set_tooltip(const std::string& text) {
    tooltip = win::widen(text::lossy_utf8(text));
    if (!shown) return;
    auto nid = data(NIF_TIP | NIF_SHOWTIP);
    copy_field(nid.szTip, tooltip);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void event(TrayEventKind kind) {
    if (spec.on_tray_event) guarded("tray event", [&] { spec.on_tray_event(kind); });
  }

  void choose(UINT command) {
    auto it = commands.find(command);
    if (it == commands.end() || !spec.on_menu_event) return;
    const std::string id = it->second;
    guarded("menu event", [&] { spec.on_menu_event(id); });
  }

  // Opens the menu at `anchor` and dispatches the choice.
  void popup(POINT anchor) {
    if (menu_open) return;  // a second click while the menu is open
    menu_open = true;
    event(TrayEventKind::MenuShown);
    // Without the foreground, the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(hwnd);
    UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    UINT command = static_cast<UINT>(
        ::TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, anchor.x,
                           anchor.y, hwnd, nullptr));
    // Lets the menu go away for good before the window loses the foreground.
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    menu_open = false;
    if (command != 0) choose(command);
  }
};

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
  windows_.clear();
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
  close_windows();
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
  if (msg == kTrayCallback && tray_) {
    // Version 4: the event in the low word, the icon's anchor point in wparam.
    const UINT event = LOWORD(lparam);
    POINT anchor{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    switch (event) {
      case WM_CONTEXTMENU:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        // Only these: acting on the raw button messages as well would open the menu twice.
        tray_->event(TrayEventKind::Click);
        if (event != NIN_KEYSELECT && anchor.x == 0 && anchor.y == 0) ::GetCursorPos(&anchor);
        tray_->popup(anchor);
        break;
      case WM_LBUTTONDBLCLK: tray_->event(TrayEventKind::DoubleClick); break;
      case WM_MOUSEMOVE: tray_->event(TrayEventKind::Move); break;
      case NIN_POPUPOPEN: tray_->event(TrayEventKind::Enter); break;
      case NIN_POPUPCLOSE: tray_->event(TrayEventKind::Leave); break;
      default: break;
    }
    return 0;
  }
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    if (tray_) {
      // Explorer started again: whatever it knew of the icon is gone. The old entry may
      // still exist (the add would then fail), so it is removed first.
      auto nid = tray_->data(0);
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      tray_->shown = false;
      if (tray_->add()) {
        ::KillTimer(hwnd_, kAddIconTimer);
        logging::info("tray icon added again after the taskbar restarted");
      } else {
        logging::warn("tray icon could not be added after the taskbar restarted",
                      {logging::field("err", win::last_error_text())});
      }
    }
    return 0;
  }
  switch (msg) {
    case WM_TIMER:
      if (wparam == kAddIconTimer && tray_) {
        if (tray_->shown || tray_->add()) {
          ::KillTimer(hwnd_, kAddIconTimer);
          logging::info("tray icon shown in the notification area");
        } else if (++tray_->add_attempts >= kAddIconAttempts) {
          ::KillTimer(hwnd_, kAddIconTimer);
          logging::error("tray icon not shown: the notification area did not take it");
        }
      }
      return 0;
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

// ---------------------------------------------------------------- tray and menu

Result<std::shared_ptr<MenuItem>> Win32Desktop::create_menu_item(const MenuItemSpec& spec) {
  return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuEntry>(this, spec));
}

Result<void> Win32Desktop::build_tray(TraySpec spec) {
  if (tray_) return Error{"the tray icon exists already"};
  if (!hwnd_) return Error{"the tray needs the event loop to be running"};
  auto tray = std::make_unique<Tray>();
  tray->hwnd = hwnd_;
  tray->spec = std::move(spec);
  tray->tooltip = win::widen(text::lossy_utf8(tray->spec.tooltip));

  tray->menu = ::CreatePopupMenu();
  if (!tray->menu) return Error{"CreatePopupMenu: " + win::last_error_text()};
  UINT command = kFirstCommand;
  for (const auto& entry : tray->spec.menu) {
    if (entry.is_separator()) {
      if (!::AppendMenuW(tray->menu, MF_SEPARATOR, 0, nullptr)) return Error{"AppendMenuW: " + win::last_error_text()};
      continue;
    }
    auto* item = dynamic_cast<Win32MenuEntry*>(entry.item.get());
    if (!item) return Error{"menu item " + entry.item->id() + " was not made by this desktop"};
    const std::wstring label = menu_text(item->text(), item->spec().accelerator);
    const UINT flags = MF_STRING | (item->spec().enabled ? MF_ENABLED : MF_GRAYED);
    if (!::AppendMenuW(tray->menu, flags, command, label.c_str())) {
      return Error{"menu item " + item->id() + ": AppendMenuW: " + win::last_error_text()};
    }
    item->attach(tray->menu, command);
    tray->commands[command] = item->id();
    ++command;
  }

  // The small-icon size of this monitor's DPI: Windows scales nothing itself here.
  const int size = ::GetSystemMetricsForDpi(SM_CXSMICON, ::GetDpiForWindow(hwnd_));
  tray->icon = load_product_icon(size > 0 ? size : 16);
  tray->icon_owned = tray->icon != nullptr;
  if (!tray->icon) {
    logging::warn("tray icon image not found in the program's resources; using the default",
                  {logging::field("err", win::last_error_text())});
    tray->icon = ::LoadIconW(nullptr, IDI_APPLICATION);
  }

  if (tray->add()) {
    logging::info("tray icon shown in the notification area");
  } else {
    // Usual at sign-in, before Explorer's taskbar is up: keep trying.
    logging::warn("tray icon not shown yet; trying again", {logging::field("err", win::last_error_text())});
    ::SetTimer(hwnd_, kAddIconTimer, kAddIconRetryMs, nullptr);
  }
  tray_ = std::move(tray);
  return ok();
}

void Win32Desktop::set_tray_tooltip(std::string text) {
  post([this, text = std::move(text)] {
    if (tray_) tray_->set_tooltip(text);
  });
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

// ---------------------------------------------------------------- clipboard, URLs, resources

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

std::optional<std::filesystem::path> Win32Desktop::resource_dir() {
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

// ---------------------------------------------------------------- windows

Result<void> Win32Desktop::open_window_impl(const WindowSpec& spec) {
  const std::string label = spec.label;
  // Filled once the window exists: a late close of an earlier window must not remove a
  // newer one under the same label.
  auto self = std::make_shared<WebView2Window*>(nullptr);
  WebView2Callbacks callbacks;
  callbacks.invoke = [this](const std::string& name, const std::string& args, CommandReply reply) {
    invoke_command(name, args, std::move(reply));
  };
  callbacks.closed = [this, self, label] {
    window_closed(label);
    // Not from inside the window's own callback: it is destroyed a moment later.
    post([this, self, label] {
      auto it = windows_.find(label);
      if (it != windows_.end() && it->second.get() == *self) windows_.erase(it);
    });
  };
  callbacks.failed = [this, label, title = spec.title](const Error& err) {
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
  *self = window->get();
  windows_[label] = std::move(*window);
  return ok();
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

Result<void> Win32Desktop::focus_window_impl(const WindowSpec& spec) {
  auto it = windows_.find(spec.label);
  if (it == windows_.end()) return Error{"window " + spec.label + " is not open"};
  return it->second->focus();
}

void Win32Desktop::close_windows() {
  // Destroying a window here calls no callback of ours any more.
  windows_.clear();
}

void Win32Desktop::release_for_exit_impl() {
  close_windows();
  close_message_boxes();
  if (tray_) tray_->remove();
}

}  // namespace nestora::platform
