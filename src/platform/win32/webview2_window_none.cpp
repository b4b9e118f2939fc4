// The WebView2 window of a build without the WebView2 SDK: it never opens, and says so.
#include <memory>
#include <string>
#include <utility>

#include "platform/win32/webview2_window.h"

namespace nestora::platform {

struct WebView2Window::Impl {};

WebView2Window::WebView2Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebView2Window::~WebView2Window() = default;

Result<std::unique_ptr<WebView2Window>> WebView2Window::open(const WindowSpec&, WebView2Callbacks) {
  // The same help as a missing runtime: the user learns why nothing opens.
  return Error{std::string(kWebView2Unavailable) + "this build of the program has no WebView2 support",
               ErrorKind::WebView2RuntimeMissing};
}

Result<void> WebView2Window::focus() { return Error{"the web-view window is closed"}; }

void WebView2Window::close() {}

}  // namespace nestora::platform
