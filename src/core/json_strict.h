// Strict JSON reading: a listed member given twice is an error, a wrong JSON type is an
// error (no number or bool coercion), and nothing but whitespace may follow the value.
//
// Error texts (stable; callers put their own step prefix in front):
//   missing field `code`
//   duplicate field `version`
//   invalid type: string "5", expected u64 at /expires_at
//   invalid value: integer `-1`, expected u64 at /expires_at
// Texts about a member name its JSON pointer after " at "; missing and duplicate fields in a
// nested object name that object ("missing field `url` at /supervisor/platforms/linux"). A
// control character in a member name is shown as JSON writes it ("/platforms/a\nb"), so a
// text stays on one line.
// u64 takes only a JSON integer from 0 to 2^64-1: 1.9, 1e3 and 1.0 are floating point and
// rejected, as are -1 and "5".
//
// Every text from outside goes through Document::parse, which also refuses what the JSON
// library would let through or choke on:
//   NUL byte in JSON text at offset 20      (the library stops reading at a NUL)
//   nesting deeper than 512 levels          (the library copies, dumps and compares recursively)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace nestora::json {

// Containers may nest this deep (the top-level value is the first level); deeper is an error.
inline constexpr std::size_t kMaxDepth = 512;

namespace detail {
// What a parse leaves behind; shared by the document and every Object taken from it, so an
// Object stays valid after the Document is gone.
//
// Repeats are recorded by place in the document, never by address: values move (the library's
// ordered map even copies its members when it grows) while the document is built. Each container is numbered as it
// opens (the top-level value is 0) and found from its parent's number and its member name or decimal index.
struct Parsed {
  using Place = std::pair<std::size_t, std::string>;  // container number, member name
  struct PlaceHash {
    std::size_t operator()(const Place& p) const noexcept {
      return std::hash<std::string>()(p.second) ^ (p.first * 0x9E3779B97F4A7C15ull);
    }
  };
  nlohmann::ordered_json value;
  // A repeated member's later value takes over the name, so the earlier value's containers,
  // and the repeats noted inside them, drop out of reach.
  std::unordered_map<Place, std::size_t, PlaceHash> children;
  std::unordered_set<Place, PlaceHash> duplicates;
  // The number of the container at this JSON pointer, if there is one.
  std::optional<std::size_t> find(std::string_view pointer) const;
};
}  // namespace detail

// One object of a document, read member by member.
class Object {
 public:
  // A member that must be present (else "missing field `name`"); null is a wrong type here.
  Result<std::string> string(std::string_view name) const;
  Result<std::uint64_t> u64(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<Object> object(std::string_view name) const;
  // A member that may be absent; null counts as absent.
  Result<std::optional<std::string>> optional_string(std::string_view name) const;
  Result<std::optional<bool>> optional_boolean(std::string_view name) const;
  Result<std::optional<Object>> optional_object(std::string_view name) const;
  // Lenient look-up: the string member when present and a string, else nothing. A repeated
  // member is not an error here; the later value counts.
  std::optional<std::string> string_if_present(std::string_view name) const;
  // Every member of a map-shaped object, in document order; a key given twice keeps the
  // later value, at the place of its first occurrence. Every value must be an object.
  Result<std::vector<std::pair<std::string, Object>>> object_members() const;

  const nlohmann::ordered_json& raw() const { return *value_; }
  // This object's JSON pointer within its document ("" for the top level).
  const std::string& pointer() const { return pointer_; }

 private:
  friend class Document;
  Object(std::shared_ptr<const detail::Parsed> doc, const nlohmann::ordered_json* value, std::size_t number,
         std::string pointer)
      : doc_(std::move(doc)), value_(value), number_(number), pointer_(std::move(pointer)) {}
  // The member (an object) as an Object of this document.
  Object child(const std::string& name, const nlohmann::ordered_json& value) const;
  // The member's value, or nullptr when absent (or null and !required). Errors for a
  // missing required member and for a repeated member.
  Result<const nlohmann::ordered_json*> member(std::string_view name, bool required) const;
  std::string member_pointer(std::string_view name) const;
  std::shared_ptr<const detail::Parsed> doc_;
  const nlohmann::ordered_json* value_;
  std::size_t number_;
  std::string pointer_;
};

// A parsed document that remembers which object members occurred more than once.
class Document {
 public:
  // Parses `text` (UTF-8). The error text is the parser's own message, on one line, or one of
  // the two texts above.
  static Result<Document> parse(std::string_view text);
  // The top-level value as an object (error when it is not one).
  Result<Object> root() const;
  const nlohmann::ordered_json& value() const { return doc_->value; }
  // True when the member at this JSON pointer ("/supervisor/platforms") occurred more than
  // once in its object.
  bool duplicated(const std::string& pointer) const;

 private:
  explicit Document(std::shared_ptr<const detail::Parsed> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<const detail::Parsed> doc_;
};

// The same strict checks for a bare value (an array element, say); the texts carry no place.
Result<std::string> as_string(const nlohmann::ordered_json& value);
Result<std::uint64_t> as_u64(const nlohmann::ordered_json& value);
Result<bool> as_boolean(const nlohmann::ordered_json& value);

}  // namespace nestora::json
