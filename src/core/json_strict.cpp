// The document is built by our own SAX handler rather than nlohmann's DOM parser, because
// the DOM silently merges a repeated member into one; the handler notes each repeat's JSON
// pointer on the way so that readers can refuse the members they list.
#include "core/json_strict.h"

#include "core/text.h"

#include <algorithm>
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

// Containers are assembled in the handler's own frames and become JSON values when they
// close. Filling the library's ordered map member by member would search it for every key and
// copy every member whenever it grows, which makes wide objects quadratic and deep ones
// recursive.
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

  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto [it, fresh] = f.index.try_emplace(k, f.members.size());
    if (fresh) {
      f.members.emplace_back(std::move(k), Json());
    } else {
      // The later value replaces the earlier one, in its place; a container it brings
      // registers itself anew.
      out_.duplicates.emplace(f.number, k);
      out_.children.erase({f.number, std::move(k)});
    }
    f.slot = it->second;
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json object = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(object));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json array = Json::array();
    array.get_ref<Json::array_t&>() = std::move(f.elements);
    return put(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    std::size_t number;                                  // see detail::Parsed
    std::vector<Json> elements;                          // an array's
    std::vector<std::pair<std::string, Json>> members;   // an object's, in first-seen order
    std::unordered_map<std::string, std::size_t> index;  // member name -> place in members
    std::size_t slot = 0;                                // the member whose value comes next
  };

  bool open(bool object) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    const std::size_t number = next_number_++;
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      std::string name = parent.object ? parent.members[parent.slot].first : std::to_string(parent.elements.size());
      out_.children.insert_or_assign({parent.number, std::move(name)}, number);
    }
    stack_.push_back(Frame{object, number, {}, {}, {}, 0});
    return true;
  }

  bool put(Json&& v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
    } else if (Frame& f = stack_.back(); f.object) {
      f.members[f.slot].second = std::move(v);
    } else {
      f.elements.push_back(std::move(v));
    }
    return true;
  }

  detail::Parsed& out_;
  std::vector<Frame> stack_;
  std::size_t next_number_ = 0;
  std::string error_;
};

std::string unescape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[++i] == '0' ? '~' : '/';
    } else {
      out += token[i];
    }
  }
  return out;
}

// The parser quotes the bytes it stopped at, which may be broken UTF-8; the message goes into
// logs and JSON texts, so such bytes are written as \xNN.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (const auto step = text::decode_utf8(in, i); step.valid) {
      out.append(in.substr(i, step.length));
      i += step.length;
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
    case Json::value_t::string: return "string " + shorten(v.dump(-1, ' ', false, Json::error_handler_t::replace), 40);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

// " at <pointer>" for an error text, or nothing for the top level. The pointer holds the
// document's own member names: a control character in one is written as JSON writes it, so
// the text stays on one line, and a long pointer is cut.
std::string at_pointer(const std::string& pointer) {
  if (pointer.empty()) return std::string();
  std::string shown;
  shown.reserve(pointer.size());
  for (const char c : pointer) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
      continue;
    }
    switch (c) {
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        shown += "\\u00";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0xf];
      }
    }
  }
  return " at " + shorten(std::move(shown), 200);
}

Error type_error(const Json& v, std::string_view expected, const std::string& pointer) {
  std::string text = "invalid type: " + describe(v) + ", expected ";
  text += expected;
  text += at_pointer(pointer);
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
    text += at_pointer(pointer);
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

std::optional<std::size_t> detail::Parsed::find(std::string_view pointer) const {
  if (!pointer.empty() && pointer.front() != '/') return std::nullopt;
  std::size_t number = 0;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    auto it = children.find({number, unescape_pointer_token(pointer.substr(0, end))});
    if (it == children.end()) return std::nullopt;
    number = it->second;
    pointer.remove_prefix(end);
  }
  return number;
}

Result<Document> Document::parse(std::string_view text) {
  // The parser takes a NUL for the end of the input and would accept whatever came before it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error{"NUL byte in JSON text at offset " + std::to_string(nul)};
  }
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
  const auto slash = pointer.rfind('/');
  if (slash == std::string::npos) return false;
  const auto parent = doc_->find(std::string_view(pointer).substr(0, slash));
  return parent && doc_->duplicates.count({*parent, unescape_pointer_token(pointer.substr(slash + 1))}) != 0;
}

Result<Object> Document::root() const {
  if (!doc_->value.is_object()) return type_error(doc_->value, "a map", "");
  return Object(doc_, &doc_->value, 0, "");
}

Object Object::child(const std::string& name, const nlohmann::ordered_json& value) const {
  // Every object member that the parser built is registered under its parent.
  return Object(doc_, &value, doc_->children.at({number_, name}), member_pointer(name));
}

std::string Object::member_pointer(std::string_view name) const { return pointer_ + "/" + escape_pointer_token(name); }

Result<const nlohmann::ordered_json*> Object::member(std::string_view name, bool required) const {
  const std::string where = at_pointer(pointer_);
  std::string key(name);
  if (doc_->duplicates.count({number_, key}) != 0) {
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
  if (!(*m)->is_object()) return type_error(**m, "a map", member_pointer(name));
  return child(std::string(name), **m);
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
  if (!(*m)->is_object()) return type_error(**m, "a map", member_pointer(name));
  return std::optional<Object>(child(std::string(name), **m));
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
    if (!value.is_object()) return type_error(value, "a map", member_pointer(key));
    members.emplace_back(key, child(key, value));
  }
  return members;
}

Result<std::string> as_string(const nlohmann::ordered_json& value) { return read_string(value, ""); }
Result<std::uint64_t> as_u64(const nlohmann::ordered_json& value) { return read_u64(value, ""); }
Result<bool> as_boolean(const nlohmann::ordered_json& value) { return read_boolean(value, ""); }

}  // namespace nestora::json
