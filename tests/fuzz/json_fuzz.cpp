// The strict reader against a small reader written from the JSON grammar alone: both must
// accept the same texts and report the same repeated members, named by JSON pointer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json_strict.h"

namespace {

using nestora::fuzz::check;
using Json = nlohmann::ordered_json;

// Each input is read twice: Grammar consumes it by recursive descent and collects the pointers of
// repeated members, then Document::parse reads the same bytes. The two verdicts are compared
// first, since the later checks need a parsed document. For accepted text, reader_repeats must
// yield the same set as the Grammar, and walk_objects then uses that set to predict each
// optional_object answer. Pointers are built through pointer_token, so a key "a/b" becomes "a~1b"
// and cannot pass for a member b inside a. A Grammar serves one accept() call, because its
// position, depth and repeats are not reset.
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return out;
}

// JSON text as the grammar has it, with the limits this program sets: no NUL byte, at most 512
// nested containers, numbers that fit a double, well-formed UTF-8 and paired \u surrogates.
// A leading byte order mark is skipped. Repeats are noted by pointer; a member given again
// replaces the earlier value, and with it the repeats noted inside.
class Grammar {
 public:
  explicit Grammar(std::string_view text) : s_(text) {}

  bool accept() {
    if (s_.find('\0') != std::string_view::npos) return false;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    space();
    if (!value("")) return false;
    space();
    // A value may end early without failing, so leftovers are caught here: "01" parses as the
    // number 0 and leaves the 1 unread.
    return i_ == s_.size();
  }
  const std::set<std::string>& repeats() const { return repeats_; }

 private:
  // The end reads as -1, which no byte can equal; bytes go through unsigned char so that 0x80 and
  // above stay positive.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
  }

  // The argument `at` is the pointer of the value about to be read, "" for the root. The end of
  // the text falls to number(), which fails for want of a digit.
  bool value(const std::string& at) {
    switch (peek()) {
      case '{': return nested([&] { return object(at); });
      case '[': return nested([&] { return array(at); });
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool nested(const std::function<bool()>& body) {
    // The count rises before the test, so container number kMaxDepth still opens and the next one
    // fails. A failure leaves the count raised, which does not matter as it ends the whole parse.
    if (++depth_ > nestora::json::kMaxDepth) return false;
    const bool ok = body();
    --depth_;
    return ok;
  }

  bool object(const std::string& at) {
    eat('{');
    space();
    if (eat('}')) return true;
    std::set<std::string> seen;
    for (;;) {
      std::string key;
      if (!string(key)) return false;
      space();
      if (!eat(':')) return false;
      space();
      const std::string member = at + "/" + pointer_token(key);
      if (!seen.insert(key).second) {
        // Drops what the replaced value had noted. For "/a" this erases "/a" and "/a/b" but keeps
        // "/ab". A sibling such as "/a-b" sorts between "/a" and "/a/b", so the loop must step
        // over it rather than stop.
        for (auto it = repeats_.lower_bound(member); it != repeats_.end() && it->rfind(member, 0) == 0;) {
          it = (it->size() == member.size() || (*it)[member.size()] == '/') ? repeats_.erase(it) : std::next(it);
        }
        // Inserted before the new value is read, so that repeats inside that value are added after
        // the erasing and survive it.
        repeats_.insert(member);
      }
      if (!value(member)) return false;
      space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  bool array(const std::string& at) {
    eat('[');
    space();
    if (eat(']')) return true;
    for (std::size_t n = 0;; ++n) {
      if (!value(at + "/" + std::to_string(n))) return false;
      space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = i_;
    while (peek() >= '0' && peek() <= '9') ++i_;
    return i_ > from;
  }

  bool number() {
    const std::size_t from = i_;
    eat('-');
    // A leading zero stands alone; digits() runs only when there is none.
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    // Overflow is refused, underflow is not: "1e400" becomes infinity and fails, while "1e-400"
    // becomes a finite value and passes.
    return std::isfinite(std::strtod(std::string(s_.substr(from, i_ - from)).c_str(), nullptr));
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = peek();
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. U+20AC takes
  // the three-byte branch: 0xE2, 0x82, 0xAC.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Leaves the decoded text in `out`, which object() needs for its keys; on failure `out` holds
  // only a part.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      const int c = peek();
      if (c < 0x20) return false;  // the end, or a control character
      ++i_;
      if (c == '"') return true;
      if (c == '\\') {
        const int e = peek();
        ++i_;
        switch (e) {
          case '"':
          case '\\':
          case '/': out += static_cast<char>(e); break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // A low half may only follow a high one, so meeting it first is an error.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              std::uint32_t low = 0;
              if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default: return false;
        }
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Lead byte, then continuation bytes; the second byte's range rules out overlong
        // forms, surrogates and code points past U+10FFFF.
        std::size_t more = 0;
        int lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
          more = 1;
        else if (c == 0xE0)
          more = 2, lo = 0xA0;
        else if (c == 0xED)
          more = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF)
          more = 2;
        else if (c == 0xF0)
          more = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
          more = 3;
        else if (c == 0xF4)
          more = 3, hi = 0x8F;
        else
          return false;
        out += static_cast<char>(c);
        for (std::size_t k = 0; k < more; ++k) {
          const int t = peek();
          // A sequence cut short by the end fails too, as -1 lies below either lower bound. E0 9F
          // BF fails at its second byte, since 0x9F is under 0xA0.
          if (t < (k == 0 ? lo : 0x80) || t > (k == 0 ? hi : 0xBF)) return false;
          out += static_cast<char>(t);
          ++i_;
        }
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::set<std::string> repeats_;
};

// What the reader says was repeated, asked for every member of the final document.
std::set<std::string> reader_repeats(const nestora::json::Document& doc) {
  std::set<std::string> found;
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& v, const std::string& at) {
    if (v.is_object()) {
      for (const auto& [key, child] : v.items()) {
        const std::string member = at + "/" + pointer_token(key);
        // Only members that survive are asked about. In {"a":{"b":1,"b":2},"a":{"b":3}} both sides
        // must name "/a" alone, so a stale mark on "/a/b" would show.
        if (doc.duplicated(member)) found.insert(member);
        walk(child, member);
      }
    } else if (v.is_array()) {
      for (std::size_t n = 0; n < v.size(); ++n) walk(v[n], at + "/" + std::to_string(n));
    }
  };
  walk(doc.value(), "");
  return found;
}

// The member accessors agree: a repeated member is an error, any other object member opens.
void walk_objects(const nestora::json::Object& o, const std::set<std::string>& repeats) {
  for (const auto& [key, child] : o.raw().items()) {
    const std::string member = o.pointer() + "/" + pointer_token(key);
    auto got = o.optional_object(key);
    // Tested before the type, because a repeated member must be refused even when its last value
    // is an object or null. Its children are not visited.
    if (repeats.count(member) != 0) {
      check(!got.ok() && got.error_text().rfind("duplicate field `", 0) == 0, "repeat not refused", member);
    } else if (child.is_object()) {
      check(got.ok() && got->has_value() && (*got)->pointer() == member, "object member not opened", member);
      walk_objects(**got, repeats);
    } else if (child.is_null()) {
      check(got.ok() && !got->has_value(), "null member not absent", member);
    } else {
      check(!got.ok() && got.error_text().rfind("invalid type: ", 0) == 0, "wrong type not refused", member);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Grammar grammar(text);
  const bool expected = grammar.accept();
  auto doc = nestora::json::Document::parse(text);
  check(doc.ok() == expected, expected ? "valid text refused" : "invalid text accepted",
        doc.ok() ? std::string_view() : std::string_view(doc.error_text()));
  if (!doc) {
    check(nestora::fuzz::printable_error(doc.error_text()) && doc.error_text().size() <= 220, "error text unfit",
          doc.error_text());
    return 0;
  }
  const auto repeats = reader_repeats(*doc);
  std::string both;
  for (const auto& r : repeats) both += "reader " + r + "\n";
  for (const auto& r : grammar.repeats()) both += "grammar " + r + "\n";
  // Equality catches both a missed repeat and an invented one; `both` lists each side for the
  // failure message.
  check(repeats == grammar.repeats(), "repeats differ", both);
  if (auto root = doc->root()) walk_objects(*root, repeats);
  return 0;
}
