// The GTK desktop (Linux with a display): the tray icon through Ayatana AppIndicator, which
// falls back to an XEmbed status icon by itself where no StatusNotifier host runs; message
// dialogs; the clipboard; the URL opener. The web-view window runs in a helper program
// (WebviewHost), so the tray process never loads WebKit.
//
// Implements: the GLib main loop on the main thread (post = an idle source), the menu with
// accelerator hints and a relabelled version item, the tooltip (on the status-icon fallback;
// AppIndicator has no tooltip of its own, so its title carries the text for StatusNotifier
// hosts), hover and menu-shown tray events, notices and questions as GtkMessageDialogs with
// a visible icon, a failed start's error dialog (gtk_dialog_run, after the loop), the
// clipboard (stored for a clipboard manager), open_url through gtk_show_uri_on_window with
// xdg-open as fallback, windows through the helper program, the X server going away (the run
// handlers' on_lost, then the process ends with code 1).
// Leaves out: accelerators as key bindings (a tray menu has no focused window to bind them
// to; they are shown as hints), a left-click event of its own (AppIndicator offers none: the
// menu being shown is the click), an ordered exit when a Wayland display goes away (GDK ends
// the process there by itself).
//
// The tray and its menu are in gtk_tray.cpp; gtk_desktop.cpp has the loop, the dialogs, the
// clipboard and URLs, and the windows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace nestora::platform {

class GtkTray;

// Runs `fn` on the process's one GLib main context, after what is already queued there and
// never inside the caller; safe from any thread. An exception it throws is logged.
void post_to_gtk_main(std::function<void()> fn);

class GtkDesktop final : public Desktop, public std::enable_shared_from_this<GtkDesktop> {
 public:
  // Opens the default display; an error when there is none or it cannot be opened. Main
  // thread, before any other GTK call.
  // `window_icon`: the icon theme name every window of the program carries.
  static Result<std::shared_ptr<GtkDesktop>> open(const std::string& window_icon = {});
  ~GtkDesktop() override;

  Result<std::shared_ptr<MenuItem>> create_menu_item(const MenuItemSpec& spec) override;
  Result<void> build_tray(TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;

  Result<void> write_clipboard(const std::string& text) override;
  Result<void> open_url(const std::string& url) override;

  // The display went away: the run handlers' last word before the process ends.
  void lost(const std::string& why);

 protected:
  void loop_impl() override;
  void quit_loop_impl(int code, bool restart) override;
  void stop_impl() override;
  void post_impl(std::function<void()> fn) override;
  void show_notice_impl(const Notice& notice, std::function<void()> closed) override;
  void ask_impl(const Question& question, std::function<void(Answer)> answered) override;
  void show_fatal_error_impl(const Notice& notice, std::chrono::milliseconds limit) override;
  Result<std::unique_ptr<DesktopWindow>> make_window_impl(const WindowSpec& spec, WindowEvents events) override;

 private:
  GtkDesktop() = default;

  // The X window class of every window of the program, the tray's and the web-view helper's;
  // the desktop entries name it as their StartupWMClass.
  static constexpr const char* kWindowClass = "nestora-desktop";

  std::string window_icon_;
  // Main thread only.
  std::unique_ptr<GtkTray> tray_;
};

}  // namespace nestora::platform
