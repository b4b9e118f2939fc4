// The document is built by our own SAX handler rather than nlohmann's DOM parser, because
// the DOM silently merges a repeated member into one; the handler notes each repeat's JSON
// pointer on the way so that readers can refuse the members they list.
#include "core/json_strict.h"

#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

namespace nestora::json {
namespace {

using Json = nlohmann::ordered_json;

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps error texts on one short line: a long token in a parse message or a long string value
// in a type error is cut.
std::string shorten(std::string text, std::size_t limit) {
  if (text.size() > limit) {
    text.resize(limit);
    // Do not leave half a UTF-8 sequence behind.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
    text += "…";
  }
  return text;
}

// Identity of an object for the duplicate record: its member map, which is allocated once
// and does not move when the object value itself is moved into its parent.
const void* identity(const Json& object) { return &object.get_ref<const Json::object_t&>(); }

class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(detail::Parsed& out) : out_(out) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{place(Json::object()), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      // The later value replaces the earlier one: repeats noted inside the earlier value no
      // longer describe anything (and its maps' addresses may be reused).
      forget_duplicates_in((*f.container)[k]);
      out_.duplicates.emplace(identity(*f.container), k);
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{place(Json::array()), {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;  // stays valid: a container is not touched while a child is open
    std::string key;  // the member whose value comes next (objects)
    std::unordered_set<std::string> keys;
  };

  Json* place(Json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      return &f.container->back();
    }
    // A repeated key lands on the first occurrence's slot: the later value wins, in the
    // earlier place.
    Json& slot = (*f.container)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  void forget_duplicates_in(const Json& old) {
    if (out_.duplicates.empty()) return;
    std::vector<const Json*> todo{&old};
    while (!todo.empty()) {
      const Json* v = todo.back();
      todo.pop_back();
      if (v->is_object()) {
        const void* id = identity(*v);
        auto it = out_.duplicates.lower_bound({id, std::string()});
        while (it != out_.duplicates.end() && it->first == id) it = out_.duplicates.erase(it);
        for (const auto& [k, child] : v->items()) todo.push_back(&child);
      } else if (v->is_array()) {
        for (const auto& child : *v) todo.push_back(&child);
      }
    }
  }

  detail::Parsed& out_;
  std::vector<Frame> stack_;
  std::string error_;
};

// The parser quotes the bytes it stopped at, which may be broken UTF-8; the message goes into
// logs and JSON texts, so such bytes are written as \xNN.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and code points past U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    }
  }
  return out;
}

std::string parser_message(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, ..." → drop the bracketed id.
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  return shorten(valid_utf8(what), 200);
}

// "string \"5\"", "integer `-1`", "map": what a value is, for a type error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + shorten(v.dump(-1, ' ', false, Json::error_handler_t::replace), 40);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

Error type_error(const Json& v, std::string_view expected, const std::string& pointer) {
  std::string text = "invalid type: " + describe(v) + ", expected ";
  text += expected;
  if (!pointer.empty()) text += " at " + pointer;
  return Error{std::move(text)};
}

Result<std::uint64_t> read_u64(const Json& v, const std::string& pointer) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // nlohmann keeps non-negative integers unsigned, so a signed one here is below zero
    // (apart from "-0", which is zero).
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    std::string text = "invalid value: integer `" + std::to_string(n) + "`, expected u64";
    if (!pointer.empty()) text += " at " + pointer;
    return Error{std::move(text)};
  }
  return type_error(v, "u64", pointer);
}

Result<std::string> read_string(const Json& v, const std::string& pointer) {
  if (v.is_string()) return v.get<std::string>();
  return type_error(v, "a string", pointer);
}

Result<bool> read_boolean(const Json& v, const std::string& pointer) {
  if (v.is_boolean()) return v.get<bool>();
  return type_error(v, "a boolean", pointer);
}

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  auto parsed = std::make_shared<detail::Parsed>();
  Builder builder(*parsed);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return Error{parser_message(e.what())};
  }
  if (!ok) {
    return Error{builder.error().empty() ? std::string("invalid JSON") : parser_message(builder.error())};
  }
  return Document(std::move(parsed));
}

bool Document::duplicated(const std::string& pointer) const {
  try {
    const Json::json_pointer member(pointer);
    const Json& parent = doc_->value.at(member.parent_pointer());
    return parent.is_object() && doc_->duplicates.count({identity(parent), member.back()}) != 0;
  } catch (const Json::exception&) {
    return false;  // not a pointer, or nothing there
  }
}

Result<Object> Document::root() const {
  if (!doc_->value.is_object()) return type_error(doc_->value, "a map", "");
  return Object(doc_, &doc_->value, "");
}

std::string Object::member_pointer(std::string_view name) const {
  return pointer_ + "/" + escape_pointer_token(name);
}

Result<const nlohmann::ordered_json*> Object::member(std::string_view name, bool required) const {
  const std::string where = pointer_.empty() ? std::string() : " at " + pointer_;
  std::string key(name);
  if (doc_->duplicates.count({identity(*value_), key}) != 0) {
    return Error{"duplicate field `" + key + "`" + where};
  }
  auto it = value_->find(key);
  if (it == value_->end()) {
    if (required) return Error{"missing field `" + key + "`" + where};
    return static_cast<const Json*>(nullptr);
  }
  if (!required && it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<std::string> Object::string(std::string_view name) const {
  auto m = member(name, true);
  if (!m) return m.error();
  return read_string(**m, member_pointer(name));
}

Result<std::uint64_t> Object::u64(std::string_view name) const {
  auto m = member(name, true);
  if (!m) return m.error();
  return read_u64(**m, member_pointer(name));
}

Result<bool> Object::boolean(std::string_view name) const {
  auto m = member(name, true);
  if (!m) return m.error();
  return read_boolean(**m, member_pointer(name));
}

Result<Object> Object::object(std::string_view name) const {
  auto m = member(name, true);
  if (!m) return m.error();
  std::string pointer = member_pointer(name);
  if (!(*m)->is_object()) return type_error(**m, "a map", pointer);
  return Object(doc_, *m, std::move(pointer));
}

Result<std::optional<std::string>> Object::optional_string(std::string_view name) const {
  auto m = member(name, false);
  if (!m) return m.error();
  if (*m == nullptr) return std::optional<std::string>();
  auto s = read_string(**m, member_pointer(name));
  if (!s) return s.error();
  return std::optional<std::string>(std::move(s).value());
}

Result<std::optional<bool>> Object::optional_boolean(std::string_view name) const {
  auto m = member(name, false);
  if (!m) return m.error();
  if (*m == nullptr) return std::optional<bool>();
  auto b = read_boolean(**m, member_pointer(name));
  if (!b) return b.error();
  return std::optional<bool>(*b);
}

Result<std::optional<Object>> Object::optional_object(std::string_view name) const {
  auto m = member(name, false);
  if (!m) return m.error();
  if (*m == nullptr) return std::optional<Object>();
  std::string pointer = member_pointer(name);
  if (!(*m)->is_object()) return type_error(**m, "a map", pointer);
  return std::optional<Object>(Object(doc_, *m, std::move(pointer)));
}

std::optional<std::string> Object::string_if_present(std::string_view name) const {
  auto it = value_->find(std::string(name));
  if (it == value_->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::vector<std::pair<std::string, Object>>> Object::object_members() const {
  std::vector<std::pair<std::string, Object>> members;
  members.reserve(value_->size());
  for (const auto& [key, value] : value_->items()) {
    std::string pointer = member_pointer(key);
    if (!value.is_object()) return type_error(value, "a map", pointer);
    members.emplace_back(key, Object(doc_, &value, std::move(pointer)));
  }
  return members;
}

Result<std::string> as_string(const nlohmann::ordered_json& value) { return read_string(value, ""); }
Result<std::uint64_t> as_u64(const nlohmann::ordered_json& value) { return read_u64(value, ""); }
Result<bool> as_boolean(const nlohmann::ordered_json& value) { return read_boolean(value, ""); }

}  // namespace nestora::json
