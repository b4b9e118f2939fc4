// The page's bridge (frontend/bridge.js), read and answered the same way by every web view:
// the page posts {type:"invoke",...} and gets {type:"resolve"|"reject",...} back. The JSON
// the page posts is read once here; its `args` and a command's result travel on as JsonText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/webview/json_text.h"

namespace nestora::platform::webview {

// How the page's calls reach the window and their answers the page.
enum class PageBridge {
  // WebKitGTK: every call carries its own reply, so the page numbers nothing and every call
  // is answerable; the page closes its window with window.close().
  reply,
  // WebView2: messages both ways. The page numbers its calls ({type:"invoke",id,name,args}),
  // the answers name the id, and {type:"close"} asks for the window to close.
  messages,
};

// A call to answer (under `id`, which is 0 for PageBridge::reply).
struct BridgeInvoke {
  std::uint64_t id = 0;
  std::string name;
  JsonText args;  // null when the page sent no args
};
// {type:"close"}: the page asks for its window to close.
struct BridgeClose {};
// A call that can be answered but is malformed: it is answered at once with `error`, so the
// page does not wait forever.
struct BridgeRefuse {
  std::uint64_t id = 0;
  std::string error;
};
// Nothing to answer (no id could be read); `why` is for the log. Never for PageBridge::reply.
struct BridgeIgnore {
  std::string why;
};
using BridgeMessage = std::variant<BridgeInvoke, BridgeClose, BridgeRefuse, BridgeIgnore>;

// The longest call the page may make and the longest answer it is sent, in bytes of JSON: the
// bound of a line between the GTK shell and its helper (protocol.h), so a page meets the same
// one on every desktop. A longer call is refused, a longer answer becomes a rejection.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// The rejections every web view gives, in the page's words.
inline constexpr std::string_view kWindowClosed = "the window was closed";
inline constexpr std::string_view kCallTooLong = "the call is longer than 1 MiB";
inline constexpr std::string_view kResultTooLong = "the command result is longer than 1 MiB";

// Reads one message as the web view hands it over (the JSON text of what the page posted).
BridgeMessage read_bridge_message(std::string_view json, PageBridge bridge);

// The answers, as JSON texts. A command result that is not one JSON value becomes a rejection
// of the same call ("invalid command result: ..."), as on every desktop.
std::string resolve_message(std::uint64_t id, std::string_view value_json);
std::string resolve_message(std::uint64_t id, const JsonText& value);
std::string reject_message(std::uint64_t id, std::string_view error);

}  // namespace nestora::platform::webview
