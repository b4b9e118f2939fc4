/*
 * Writes the messages of the shell and its web-view helper as single lines of JSON, and reads such
 * lines back into the variant for the side that sent them. Both readers go through read_typed,
 * which parses the line strictly once, and then branch on its type. The args and value payloads
 * are cut out of the line as text and not rebuilt, so a repeat of either is refused before it is
 * cut.
 */
#include "platform/webview/protocol.h"

#include <nlohmann/json.hpp>

#include "core/json_strict.h"

namespace nestora::platform::webview {
namespace {

// The text of the member `name` of the line the document was read from, which the caller has
// checked is not repeated: as it is written there, not rewritten. Null when it is absent.
JsonText member(std::string_view line, const json::Object& root, std::string_view name) {
  // The scan returns a view into `line`; the copy lets the message outlive the caller's buffer.
  if (auto text = detail::member_text(line, name)) return detail::checked_json(std::string(*text));
  // Not found in the text (which the scan should never miss): from the document instead.
  const auto& raw = root.raw();
  auto it = raw.find(std::string(name));
  return detail::checked_json(it == raw.end()
                                  ? std::string("null")
                                  : it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A line read as far as its type: every message of either side is an object with "type".
struct TypedLine {
  // Kept with the root because the readers still ask the document whether a payload was repeated.
  json::Document doc;
  json::Object root;
  std::string type;
};

Result<TypedLine> read_typed(std::string_view line) {
  auto doc = json::Document::parse(line);
  if (!doc) return doc.error();
  auto root = doc->root();
  if (!root) return root.error();
  auto type = root->string("type");
  if (!type) return type.error();
  return TypedLine{std::move(doc).value(), std::move(root).value(), std::move(type).value()};
}

}  // namespace

std::string ready_line() { return "{\"type\":\"ready\"}\n"; }

// Id 7, name "save" and args {"a":1} give {"type":"invoke","id":7,"name":"save","args":{"a":1}}.
// The args go in unquoted, as they are JSON already; the name is plain text and needs escaping.
std::string invoke_line(std::uint64_t id, std::string_view name, const JsonText& args) {
  return R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"name":)" + detail::quoted(name) + R"(,"args":)" +
         args.text() + "}\n";
}

std::string clipboard_line(std::string_view text) {
  return R"({"type":"clipboard","text":)" + detail::quoted(text) + "}\n";
}

std::string closed_line() { return "{\"type\":\"closed\"}\n"; }

Result<HelperMessage> read_helper_line(std::string_view line) {
  auto typed = read_typed(line);
  if (!typed) return typed.error();
  const json::Document& doc = typed->doc;
  const json::Object& root = typed->root;
  const std::string& type = typed->type;
  if (type == "invoke") {
    auto id = root.u64("id");
    if (!id) return id.error();
    auto name = root.string("name");
    if (!name) return name.error();
    // Must come before member(), which takes the first of repeated members where the parsed
    // document holds the last. Absent args are no error: member() gives null.
    if (doc.duplicated("/args")) return Error{"duplicate field `args`"};
    return HelperMessage(HelperInvoke{*id, std::move(name).value(), member(line, root, "args")});
  }
  if (type == "ready") return HelperMessage(HelperReady{});
  if (type == "clipboard") {
    auto text = root.string("text");
    if (!text) return text.error();
    return HelperMessage(HelperClipboard{std::move(text).value()});
  }
  if (type == "closed") return HelperMessage(HelperClosed{});
  return Error{"unknown type " + type};
}

std::string answer_line(std::string message) {
  message += '\n';
  return message;
}

std::string focus_line() { return "{\"type\":\"focus\"}\n"; }

std::string close_line() { return "{\"type\":\"close\"}\n"; }

Result<ShellMessage> read_shell_line(std::string_view line) {
  auto typed = read_typed(line);
  if (!typed) return typed.error();
  const json::Document& doc = typed->doc;
  const json::Object& root = typed->root;
  const std::string& type = typed->type;
  // Without a readable id there is no call to answer, so that is a plain error; later faults in
  // the answer carry the id.
  if (type == "resolve" || type == "reject") {
    auto id = root.u64("id");
    if (!id) return id.error();
    if (type == "resolve") {
      const auto& raw = root.raw();
      // Checked here because member() turns an absent value into null, which would look like a
      // call that resolved with null.
      if (raw.find("value") == raw.end()) return ShellMessage(ShellBrokenAnswer{*id, "missing field `value`"});
      if (doc.duplicated("/value")) return ShellMessage(ShellBrokenAnswer{*id, "duplicate field `value`"});
      return ShellMessage(ShellResolve{*id, member(line, root, "value")});
    }
    auto error = root.string("error");
    if (!error) return ShellMessage(ShellBrokenAnswer{*id, error.error_text()});
    return ShellMessage(ShellReject{*id, std::move(error).value()});
  }
  if (type == "focus") return ShellMessage(ShellFocus{});
  if (type == "close") return ShellMessage(ShellClose{});
  return Error{"unknown type " + type};
}

}  // namespace nestora::platform::webview
