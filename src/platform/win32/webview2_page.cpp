#include "platform/win32/webview2_page.h"

#include "platform/webview/assets.h"
#include "platform/webview/content_policy.h"

namespace nestora::platform::webview2 {
namespace {

constexpr unsigned char kNotFound[] = "404 Not Found";

}  // namespace

std::string page_url(std::string_view page) { return std::string(kOrigin) + std::string(page); }

// The origin's closing slash is part of the match, so a longer host name with the same beginning
// fails. A shorter address compares unequal.
bool is_own_url(std::string_view url) { return url.substr(0, kOrigin.size()) == kOrigin; }

PageResponse respond(std::string_view url) {
  const webview::Asset* asset = nullptr;
  if (is_own_url(url)) {
    std::string_view name = url.substr(kOrigin.size());
    asset = webview::find_asset(name.substr(0, name.find_first_of("?#")));
  }
  PageResponse r;
  if (asset == nullptr) {
    r.status = 404;
    r.reason = "Not Found";
    r.headers = "Content-Type: text/plain; charset=utf-8";
    r.body = kNotFound;
    r.size = sizeof kNotFound - 1;
    return r;
  }
  r.status = 200;
  r.reason = "OK";
  // The files are UTF-8 whether or not they say so. They change only with the program, and
  // a cached copy from an older build must never be shown: no-store.
  r.headers = "Content-Type: " + std::string(asset->mime) + "; charset=utf-8\r\n" +
              "Content-Security-Policy: " + std::string(webview::kContentPolicy) + "\r\n" +
              "X-Content-Type-Options: nosniff\r\n" + "Cache-Control: no-store";
  r.body = asset->data;
  r.size = asset->size;
  return r;
}

PixelSize scale_for_dpi(PixelSize logical, unsigned dpi) {
  if (dpi == 0) dpi = 96;
  // Adding half the divisor rounds to nearest: 801 at 144 dpi gives 115392 / 96 = 1202. The wider
  // type keeps the product from overflowing.
  auto scale = [dpi](int v) { return static_cast<int>((static_cast<long long>(v) * dpi + 48) / 96); };
  return PixelSize{scale(logical.width), scale(logical.height)};
}

}  // namespace nestora::platform::webview2
