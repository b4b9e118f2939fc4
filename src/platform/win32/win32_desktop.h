// The Win32 desktop: the notification-area icon and its menu, message boxes, the clipboard,
// the URL opener and the create-agent window (WebView2), on a message loop on the main thread.
//
// Implements: posted work through a hidden window's message queue; the tray icon with
// Shell_NotifyIconW (NOTIFYICON_VERSION_4) and its tooltip, added again when Explorer
// restarts (TaskbarCreated) or was not there yet at sign-in; the menu with TrackPopupMenuEx
// on WM_CONTEXTMENU and NIN_SELECT, accelerator hints in the labels, live relabelling; hover
// and click tray events; notices and questions as MessageBoxW on threads of their own, so the
// loop never waits for the user; the clipboard as CF_UNICODETEXT; sign-out
// (WM_QUERYENDSESSION / WM_ENDSESSION) through the same ordered exit as a console close; a
// failed start's error box on the main thread, before the process ends.
// Leaves out: accelerators as key bindings (a tray menu has no focused window to bind them
// to; they are shown as hints).
//
// The tray and its menu are in win32_tray.cpp; win32_desktop.cpp has the loop and the hidden
// window, the session's end, the dialogs, the clipboard and URLs, and the windows.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace nestora::platform {

class Win32Tray;

// The hidden window's class and the icon's id: another program (a test, an installer) finds
// the shell's icon by them.
inline constexpr const wchar_t* kTrayWindowClass = L"ZAV.Nestora.Desktop.Tray";
inline constexpr UINT kTrayIconId = 1;
// The product icon in the program's resources (packaging/windows/nestora-desktop.rc.in).
inline constexpr int kProductIconResource = 1;

class Win32Desktop final : public Desktop {
 public:
  // Registers the window class and makes the desktop's hidden window; an error where this
  // session has no desktop to show windows on. Main thread: the thread that calls run().
  static Result<std::shared_ptr<Win32Desktop>> open();
  ~Win32Desktop() override;

  Result<std::shared_ptr<MenuItem>> create_menu_item(const MenuItemSpec& spec) override;
  Result<void> build_tray(TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;

  Result<void> write_clipboard(const std::string& text) override;
  Result<void> open_url(const std::string& url) override;

 protected:
  Result<void> start_impl() override;
  void loop_impl() override;
  void quit_loop_impl(int code, bool restart) override;
  void stop_impl() override;
  void post_impl(std::function<void()> fn) override;
  void show_notice_impl(const Notice& notice, std::function<void()> closed) override;
  void ask_impl(const Question& question, std::function<void(Answer)> answered) override;
  void show_fatal_error_impl(const Notice& notice, std::chrono::milliseconds limit) override;
  Result<std::unique_ptr<DesktopWindow>> make_window_impl(const WindowSpec& spec, WindowEvents events) override;
  void release_for_exit_impl() override;

 private:
  Win32Desktop() = default;
  Result<void> create_window();
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
  void run_posted();
  void end_session();
  // Shows a message box on a thread of its own; `done` gets its result on the main thread.
  void message_box(const std::wstring& title, const std::wstring& text, UINT flags, std::function<void(int)> done);
  void close_message_boxes();
  // Tells the user why a window cannot open without WebView2, offering Microsoft's page when
  // the runtime is what is missing.
  void show_webview2_unavailable(const std::string& title, const Error& err);

  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  bool com_initialised_ = false;
  bool quitting_ = false;

  std::mutex mu_;
  std::vector<std::function<void()>> queue_;  // guarded by mu_
  bool wake_posted_ = false;                  // guarded by mu_
  HWND posted_to_ = nullptr;                  // guarded by mu_: the window posts wake, once it exists
  std::set<DWORD> box_threads_;               // guarded by mu_: threads showing a message box

  // Main thread only.
  std::unique_ptr<Win32Tray> tray_;
};

}  // namespace nestora::platform
