// JSON text that has been read once, strictly (core/json_strict.h), and is passed on as text
// from then on. The page's call arguments and a command's result cross several hops (page,
// helper, tray, handler and back); each reads the whole message once and hands the parts it
// does not look into onwards as they are, instead of rebuilding and rewriting them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nestora::platform::webview {

class JsonText;
namespace detail {
// For the codecs: text already read as part of a checked message.
JsonText checked_json(std::string text);
}  // namespace detail

class JsonText {
 public:
  // Reads `text` as one JSON value and keeps it in the compact form the codecs write (the
  // JSON library's: no spaces, members in their order, a repeated member's later value). The
  // parser's error text when it is not one.
  static Result<JsonText> read(std::string_view text);

  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  friend JsonText detail::checked_json(std::string text);
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

namespace detail {
// `object` is a text that the strict parser has read whole, with an object at its top level:
// the text of its member `name`'s value, as written there, or nothing when it has none. The
// first of repeated members; callers refuse a repeat of the members they take.
std::optional<std::string_view> member_text(std::string_view object, std::string_view name);
// `text` as a JSON string, written as the JSON library writes it; bytes that are not UTF-8
// become U+FFFD, so the message stays readable.
std::string quoted(std::string_view text);
}  // namespace detail

}  // namespace nestora::platform::webview
