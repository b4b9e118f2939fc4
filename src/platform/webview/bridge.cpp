/*
 * Sorts what a page posts into a call, a close request, a refusal or a message to ignore, and
 * builds the JSON of the answers. The first fault found decides the outcome. Nothing is kept
 * between calls, so the caller must carry the id from the call to its answer.
 */
#include "platform/webview/bridge.h"

#include <nlohmann/json.hpp>

#include "core/json_strict.h"

namespace nestora::platform::webview {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

BridgeMessage read_bridge_message(std::string_view json, PageBridge bridge) {
  const bool numbered = bridge == PageBridge::messages;
  // Before an id is known, a fault can only be answered through the call's own reply.
  auto unanswerable = [numbered](std::string why) -> BridgeMessage {
    if (numbered) return BridgeIgnore{std::move(why)};
    return BridgeRefuse{0, std::move(why)};
  };
  auto doc = json::Document::parse(json);
  if (!doc) return unanswerable("invalid message: " + doc.error_text());
  auto root = doc->root();
  if (!root) return unanswerable("invalid message: " + root.error_text());
  auto type = root->string("type");
  if (!type) return unanswerable("invalid message: " + type.error_text());
  // Under PageBridge::reply a "close" falls through and is refused as an unknown type.
  if (numbered && *type == "close") return BridgeClose{};
  if (*type != "invoke") return unanswerable("unknown message type: " + *type);
  std::uint64_t id = 0;
  if (numbered) {
    // Read before the name, so that {"type":"invoke","id":7} is refused under id 7 rather than
    // ignored.
    auto read = root->u64("id");
    if (!read) return BridgeIgnore{"invalid message: " + read.error_text()};
    id = *read;
  }
  // From here on the call has a way back the page waits on: every fault is answered.
  auto name = root->string("name");
  if (!name) return BridgeRefuse{id, "invalid message: " + name.error_text()};
  // The lookup below yields a single value and would hide a repeated field.
  if (doc->duplicated("/args")) return BridgeRefuse{id, "invalid message: duplicate field `args`"};
  const Json& raw = root->raw();
  auto args = raw.find("args");
  // Invalid UTF-8 is replaced, where dump() would by default throw.
  std::string args_json = args == raw.end() ? "null" : args->dump(-1, ' ', false, Json::error_handler_t::replace);
  return BridgeInvoke{id, std::move(name).value(), detail::checked_json(std::move(args_json))};
}

std::string resolve_message(std::uint64_t id, std::string_view value_json) {
  // The value enters the answer unquoted, so text that is not JSON must become a rejection here.
  auto value = JsonText::read(value_json);
  if (!value) return reject_message(id, "invalid command result: " + value.error_text());
  return resolve_message(id, *value);
}

std::string resolve_message(std::uint64_t id, const JsonText& value) {
  // Id 7 with the value null gives {"type":"resolve","id":7,"value":null}.
  return R"({"type":"resolve","id":)" + std::to_string(id) + R"(,"value":)" + value.text() + "}";
}

std::string reject_message(std::uint64_t id, std::string_view error) {
  return R"({"type":"reject","id":)" + std::to_string(id) + R"(,"error":)" + detail::quoted(error) + "}";
}

}  // namespace nestora::platform::webview
