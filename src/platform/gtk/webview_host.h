// The shell's side of a web-view window on Linux. WebKitGTK stays out of the tray process: the
// window runs in the `nestora-webview` helper program, started when the window opens and
// ended when it closes. The page's calls come over the helper's standard output as JSON
// lines and their answers go back over its standard input (see webview/README.md for the
// protocol). Commands run in the shell, so the helper never holds the relay secret.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/desktop.h"

namespace nestora::platform {

class WebviewHost : public DesktopWindow {
 public:
  // `invoke`: the page called a command. `closed`: the window is gone (closed by the user, by
  // the page, or the helper ended), once. `post_to_ui`: the way an answer, given on any
  // thread, comes back to the main context to be written to the helper.
  struct Callbacks : WindowEvents {
    // The window was closed while its page's copy was still on the clipboard: the text, for
    // the caller to keep there once the helper has ended. Before `closed`.
    std::function<void(const std::string& text)> keep_clipboard;
  };

  // How the helper's window presents itself to the desktop. Empty: the helper's defaults.
  struct Look {
    std::string icon_name;  // an icon theme name
    std::string wm_class;   // both halves of WM_CLASS
  };

  // Main thread (the GLib main context of the process). Starts the helper for `spec`; the
  // window appears shortly after. An error when the helper cannot be started.
  static Result<std::unique_ptr<WebviewHost>> start(const std::filesystem::path& helper, const WindowSpec& spec,
                                                    Callbacks callbacks, const Look& look = {});

  // Ends the helper: asks it to close, and kills it when it has not ended within a moment.
  // Does not call `closed`.
  ~WebviewHost() override = default;

  // Main thread. Brings the window to the front.
  Result<void> focus() override = 0;
  // Main thread. Asks the window to close; `closed` follows.
  void close() override = 0;
};

}  // namespace nestora::platform
