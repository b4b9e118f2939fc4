/*
 * Turns plain text into plain results for the web view window and keeps no state between calls. A
 * requested address is checked against the origin, stripped to a file name and looked up among the
 * compiled-in assets. A message from the page is parsed into one of four outcomes, and the call's
 * id carried in it comes back in the resolve or reject text that answers it.
 */
#include "platform/win32/webview2_page.h"

#include <nlohmann/json.hpp>

#include "core/json_strict.h"
#include "platform/gtk/webview/assets.h"

namespace nestora::platform::webview2 {
namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is replaced while writing; the library's default would throw, and the page would
// get no answer.
std::string dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
    // Query and fragment are cut off: "a.html?x=1" looks up "a.html". With neither, npos keeps the
    // whole name.
    asset = webview::find_asset(name.substr(0, name.find_first_of("?#")));
  }
  PageResponse r;
  if (asset == nullptr) {
    r.status = 404;
    r.reason = "Not Found";
    r.headers = "Content-Type: text/plain; charset=utf-8";
    r.body = kNotFound;
    // Leaves out the terminating zero: 13 bytes, not 14.
    r.size = sizeof kNotFound - 1;
    return r;
  }
  r.status = 200;
  r.reason = "OK";
  // The files are UTF-8 whether or not they say so. They change only with the program, and
  // a cached copy from an older build must never be shown: no-store.
  r.headers = "Content-Type: " + std::string(asset->mime) + "; charset=utf-8\r\n" +
              "Content-Security-Policy: " + std::string(kContentPolicy) + "\r\n" +
              "X-Content-Type-Options: nosniff\r\n" + "Cache-Control: no-store";
  r.body = asset->data;
  r.size = asset->size;
  return r;
}

BridgeMessage read_bridge_message(std::string_view json) {
  auto doc = json::Document::parse(json);
  if (!doc) return BridgeIgnore{"invalid message: " + doc.error_text()};
  auto root = doc->root();
  if (!root) return BridgeIgnore{"invalid message: " + root.error_text()};
  auto type = root->string("type");
  if (!type) return BridgeIgnore{"invalid message: " + type.error_text()};
  // Decided before the id is read, so a close message needs none.
  if (*type == "close") return BridgeClose{};
  if (*type != "invoke") return BridgeIgnore{"unknown message type: " + *type};
  auto id = root->u64("id");
  if (!id) return BridgeIgnore{"invalid message: " + id.error_text()};
  // From here on the call has an id the page waits on: every fault is answered under it.
  auto name = root->string("name");
  if (!name) return BridgeRefuse{*id, "invalid message: " + name.error_text()};
  if (doc->duplicated("/args")) return BridgeRefuse{*id, "invalid message: duplicate field `args`"};
  const Json& raw = root->raw();
  auto args = raw.find("args");
  return BridgeInvoke{*id, *name, args == raw.end() ? "null" : dump(*args)};
}

std::string resolve_message(std::uint64_t id, std::string_view value_json) {
  auto parsed = json::Document::parse(value_json);
  if (!parsed) return reject_message(id, "invalid command result: " + parsed.error_text());
  return dump(Json{{"type", "resolve"}, {"id", id}, {"value", parsed->value()}});
}

std::string reject_message(std::uint64_t id, std::string_view error) {
  return dump(Json{{"type", "reject"}, {"id", id}, {"error", std::string(error)}});
}

PixelSize scale_for_dpi(PixelSize logical, unsigned dpi) {
  if (dpi == 0) dpi = 96;
  // Adding half the divisor rounds to nearest: 801 at 144 dpi gives 115392 / 96 = 1202. The wider
  // type keeps the product from overflowing.
  auto scale = [dpi](int v) { return static_cast<int>((static_cast<long long>(v) * dpi + 48) / 96); };
  return PixelSize{scale(logical.width), scale(logical.height)};
}

}  // namespace nestora::platform::webview2
