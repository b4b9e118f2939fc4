// The Win32 desktop's tray; what it does heads win32_desktop.h, how the rest of the desktop
// sees it win32_tray.h.
//
// Implements: the menu (accelerator hints in the labels, items relabelled from any thread),
// the icon with Shell_NotifyIconW (NOTIFYICON_VERSION_4) and its tooltip, tried again until
// the notification area takes it and added again when Explorer restarts, the menu on a
// click or a key (TrackPopupMenuEx), and the hover and click tray events.
#include "platform/win32/win32_tray.h"

// windows.h (through the header) first: these need its types.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/win32/win32_desktop.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace {

// At sign-in the program may start before the taskbar exists; the icon is tried again until
// it does (TaskbarCreated also says so, when it comes).
constexpr UINT kAddIconRetryMs = 3000;
constexpr int kAddIconAttempts = 40;
constexpr UINT kFirstCommand = 100;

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

// A menu item of the tray menu. Its text may change from any thread; the menu changes on
// the main thread.
class Win32MenuEntry final : public MenuItem {
 public:
  Win32MenuEntry(Win32Desktop* desktop, MenuItemSpec spec) : MenuItem(std::move(spec)), desktop_(desktop) {}

  // Main thread: the menu this item was placed in, and its command id there.
  void attach(HMENU menu, UINT command) {
    menu_ = menu;
    command_ = command;
  }
  void apply() {
    if (!menu_) return;
    std::wstring label = menu_text(text(), spec().accelerator);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = label.data();
    if (!::SetMenuItemInfoW(menu_, command_, FALSE, &info)) {
      logging::warn("menu item text not changed",
                    {logging::field("item", id()), logging::field("err", win::last_error_text())});
    }
  }

 protected:
  Result<void> apply_text_impl() override {
    // Posted even on the main thread: the text is read when the change lands, so changes
    // from several threads end with the last one set.
    desktop_->post([self = std::static_pointer_cast<Win32MenuEntry>(shared_from_this())] { self->apply(); });
    return ok();
  }

 private:
  Win32Desktop* desktop_;
  HMENU menu_ = nullptr;
  UINT command_ = 0;
};

HICON load_product_icon(int size) {
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProductIconResource),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// The tray: the menu, the icon, and whether the notification area holds it.
struct Tray final : Win32Tray {
  TraySpec spec;
  HWND hwnd = nullptr;       // the desktop's hidden window
  UINT taskbar_created = 0;  // Explorer's TaskbarCreated message, when registered
  HMENU menu = nullptr;
  HICON icon = nullptr;
  bool icon_owned = false;
  std::wstring tooltip;
  std::map<UINT, std::string> commands;  // command id → item id
  bool shown = false;                    // the notification area holds our icon
  bool menu_open = false;
  int add_attempts = 0;

  ~Tray() override {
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

  void remove() override {
    if (!shown) return;
    auto nid = data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    shown = false;
  }

  void set_tooltip(const std::string& text) override {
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

  bool handle(UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg == kTrayCallback) {
      // Version 4: the event in the low word, the icon's anchor point in wparam.
      const UINT kind = LOWORD(lparam);
      POINT anchor{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
      switch (kind) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          // Only these: acting on the raw button messages as well would open the menu twice.
          event(TrayEventKind::Click);
          if (kind != NIN_KEYSELECT && anchor.x == 0 && anchor.y == 0) ::GetCursorPos(&anchor);
          popup(anchor);
          break;
        case WM_LBUTTONDBLCLK: event(TrayEventKind::DoubleClick); break;
        case WM_MOUSEMOVE: event(TrayEventKind::Move); break;
        case NIN_POPUPOPEN: event(TrayEventKind::Enter); break;
        case NIN_POPUPCLOSE: event(TrayEventKind::Leave); break;
        default: break;
      }
      return true;
    }
    if (taskbar_created != 0 && msg == taskbar_created) {
      // Explorer started again: whatever it knew of the icon is gone. The old entry may
      // still exist (the add would then fail), so it is removed first.
      auto nid = data(0);
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      shown = false;
      if (add()) {
        ::KillTimer(hwnd, kAddIconTimer);
        logging::info("tray icon added again after the taskbar restarted");
      } else {
        logging::warn("tray icon could not be added after the taskbar restarted",
                      {logging::field("err", win::last_error_text())});
      }
      return true;
    }
    if (msg == WM_TIMER && wparam == kAddIconTimer) {
      if (shown || add()) {
        ::KillTimer(hwnd, kAddIconTimer);
        logging::info("tray icon shown in the notification area");
      } else if (++add_attempts >= kAddIconAttempts) {
        ::KillTimer(hwnd, kAddIconTimer);
        logging::error("tray icon not shown: the notification area did not take it");
      }
      return true;
    }
    return false;
  }
};

}  // namespace

// ---------------------------------------------------------------- the desktop's tray members

Result<std::shared_ptr<MenuItem>> Win32Desktop::create_menu_item(const MenuItemSpec& spec) {
  return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuEntry>(this, spec));
}

Result<void> Win32Desktop::build_tray(TraySpec spec) {
  if (tray_) return Error{"the tray icon exists already"};
  if (!hwnd_) return Error{"the tray needs the event loop to be running"};
  auto tray = std::make_unique<Tray>();
  tray->hwnd = hwnd_;
  tray->taskbar_created = taskbar_created_;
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

}  // namespace nestora::platform
