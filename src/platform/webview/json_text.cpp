#include "platform/webview/json_text.h"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/json_strict.h"

namespace nestora::platform::webview {
namespace {

using Json = nlohmann::ordered_json;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// `s[i]` opens a string: the index after its closing quote.
std::size_t end_of_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;  // the escaped character (the rest of \uXXXX is plain)
  }
  return i + 1;
}

// `s[i]` starts a value: the index after it. The text is valid JSON, so brackets match.
std::size_t end_of_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return end_of_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = end_of_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// `raw` is a member name as written, quotes included.
bool names(std::string_view raw, std::string_view name) {
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  return Json::parse(raw).get<std::string>() == name;  // escapes: valid, as the parser read them
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<JsonText> JsonText::read(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return doc.error();
  return JsonText(dump(doc->value()));
}

JsonText detail::checked_json(std::string text) { return JsonText(std::move(text)); }

std::optional<std::string_view> detail::member_text(std::string_view object, std::string_view name) {
  std::size_t i = 0;
  if (object.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the parser skips a byte order mark
  i = skip_space(object, i);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  i = skip_space(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    const std::size_t key_end = end_of_string(object, i);
    const std::string_view key = object.substr(i, key_end - i);
    i = skip_space(object, key_end) + 1;  // past ':'
    const std::size_t start = skip_space(object, i);
    const std::size_t end = end_of_value(object, start);
    if (names(key, name)) return object.substr(start, end - start);
    i = skip_space(object, end);
    if (i >= object.size() || object[i] != ',') break;
    i = skip_space(object, i + 1);
  }
  return std::nullopt;
}

std::string detail::quoted(std::string_view text) { return dump(Json(std::string(text))); }

}  // namespace nestora::platform::webview
