// A top-level window that shows one of the program's pages in WebView2, the system's web view.
// The runtime is found at run time through WebView2Loader.dll beside the program, so a machine
// without it still runs the tray; the window then reports it cannot open.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/desktop.h"

namespace nestora::platform {

// Errors caused by a missing or unusable loader or runtime begin with this, and are of kind
// WebView2LoaderMissing (the loader) or WebView2RuntimeMissing (the runtime, or this build).
inline constexpr std::string_view kWebView2Unavailable = "WebView2 is not available: ";

// True for such an error: the user is told what is missing (webview2_unavailable_help).
inline bool webview2_unavailable(const Error& err) {
  return err.kind == ErrorKind::WebView2RuntimeMissing || err.kind == ErrorKind::WebView2LoaderMissing;
}

// The resource id of the product icon the window shows in its title bar and task bar button.
// Without such a resource in the program the system's default icon is used.
inline constexpr int kWebView2WindowIconId = 1;

// `invoke`: the page called a command; answer through `reply`, from any thread. Main thread.
// `closed`: main thread, once, after the window is gone; it may destroy the WebView2Window.
// `post_to_ui`: the way an answer, given on any thread, comes back to the main thread to be
// posted to the page.
struct WebView2Callbacks : WindowEvents {
  // Main thread: the web view could not start after open() returned. `closed` follows.
  std::function<void(const Error& err)> failed;
};

class WebView2Window final : public DesktopWindow {
 public:
  // Main thread (COM initialised as STA there, with a message loop). Loads WebView2Loader.dll
  // from the program's folder, creates the window and starts the web view, which shows the
  // page once the runtime is up.
  static Result<std::unique_ptr<WebView2Window>> open(const WindowSpec& spec, WebView2Callbacks callbacks);
  // Destroys the window if it is still there; no callback is called after this begins.
  ~WebView2Window() override;
  WebView2Window(const WebView2Window&) = delete;
  WebView2Window& operator=(const WebView2Window&) = delete;

  // Restores the window if it is minimised and brings it to the front.
  Result<void> focus() override;
  // Closes the window soon (not inside this call); `closed` follows.
  void close() override;

  struct Impl;

 private:
  explicit WebView2Window(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Microsoft's page of the runtime, where its Evergreen Bootstrapper is.
inline constexpr std::string_view kWebView2DownloadUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The error dialog when WebView2 is unavailable: what is missing and where to get it.
struct WebView2Help {
  std::string text;
  // The runtime is what is missing: the text ends in a yes/no question whether to open
  // kWebView2DownloadUrl. A missing loader is not, as the page cannot bring it back.
  bool offer_download = false;
};
WebView2Help webview2_unavailable_help(const Error& err);

}  // namespace nestora::platform
