// The parts of the WebView2 window that need neither Windows nor the web view: which addresses
// belong to the page, what is served for them and the window's size for a DPI. Kept apart so
// that the tests can check them without a runtime. The page's bridge is read and answered by
// platform/webview/bridge.h, as on the other desktops.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nestora::platform::webview2 {

// The origin the pages are served from. It is never looked up: every request under it is
// answered from the files compiled into the program, and the name cannot exist on the network.
inline constexpr std::string_view kOrigin = "https://nestora.invalid/";

// The address a page is loaded from.
std::string page_url(std::string_view page);
// True for an address inside the origin: the only places the window may navigate to and the
// only source whose messages are heard.
bool is_own_url(std::string_view url);

// What a request for `url` is answered with. The body points into the compiled-in files (or a
// static text), so it outlives the response. The files carry the content security policy
// (platform/webview/content_policy.h).
struct PageResponse {
  int status = 0;
  std::string reason;   // "OK", "Not Found"
  std::string headers;  // "Name: value" lines joined by CRLF, as the web view takes them
  const unsigned char* body = nullptr;
  std::size_t size = 0;
};
PageResponse respond(std::string_view url);

// ---- size

struct PixelSize {
  int width = 0;
  int height = 0;
};
// A size in logical pixels (96 per inch) in the physical pixels of a monitor at `dpi`, rounded
// to the nearest pixel.
PixelSize scale_for_dpi(PixelSize logical, unsigned dpi);

}  // namespace nestora::platform::webview2
