// The parts of the WebView2 window that need neither Windows nor the web view: which addresses
// belong to the page, what is served for them, the messages of the page's bridge and the
// window's size for a DPI. Kept apart so that the tests can check them without a runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace nestora::platform::webview2 {

// The origin the pages are served from. It is never looked up: every request under it is
// answered from the files compiled into the program, and the name cannot exist on the network.
inline constexpr std::string_view kOrigin = "https://nestora.invalid/";
// The page's own files only: no network, no frames or objects from elsewhere. Inline script
// and style stay allowed for the pages' small handlers. The same policy as the GTK helper's.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'";

// The address a page is loaded from.
std::string page_url(std::string_view page);
// True for an address inside the origin: the only places the window may navigate to and the
// only source whose messages are heard.
bool is_own_url(std::string_view url);

// What a request for `url` is answered with. The body points into the compiled-in files (or a
// static text), so it outlives the response.
struct PageResponse {
  int status = 0;
  std::string reason;   // "OK", "Not Found"
  std::string headers;  // "Name: value" lines joined by CRLF, as the web view takes them
  const unsigned char* body = nullptr;
  std::size_t size = 0;
};
PageResponse respond(std::string_view url);

// ---- the bridge (frontend/bridge.js): the page posts objects, the window answers with them

// {type:"invoke",id,name,args}: a call to answer under `id`.
struct BridgeInvoke {
  std::uint64_t id = 0;
  std::string name;
  std::string args_json;  // "null" when the page sent no args
};
// {type:"close"}: the page asks for its window to close.
struct BridgeClose {};
// A call whose id could be read but nothing else useful: it is answered at once with `error`,
// so the page does not wait forever.
struct BridgeRefuse {
  std::uint64_t id = 0;
  std::string error;
};
// Anything else: nothing to answer; `why` is for the log.
struct BridgeIgnore {
  std::string why;
};
using BridgeMessage = std::variant<BridgeInvoke, BridgeClose, BridgeRefuse, BridgeIgnore>;

// The longest call the page may make and the longest answer it is sent, in bytes of JSON: the
// limit of the Linux window's link to its helper, so a page meets the same one on both. A
// longer call is refused, a longer answer becomes a rejection of its call.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// Reads one message as the web view hands it over (the JSON text of what the page posted).
BridgeMessage read_bridge_message(std::string_view json);
// The answers, as JSON texts for the page. A value that is not valid JSON becomes a rejection
// of the same call, as on the other desktops.
std::string resolve_message(std::uint64_t id, std::string_view value_json);
std::string reject_message(std::uint64_t id, std::string_view error);

// ---- size

struct PixelSize {
  int width = 0;
  int height = 0;
};
// A size in logical pixels (96 per inch) in the physical pixels of a monitor at `dpi`, rounded
// to the nearest pixel.
PixelSize scale_for_dpi(PixelSize logical, unsigned dpi);

}  // namespace nestora::platform::webview2
