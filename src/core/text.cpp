#include "core/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace nestora::text {

namespace {

// Decodes one code point at `i`; returns its length, or 0 when the bytes are not UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 16);
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (std::size_t n = decode(s, i, cp); n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The longest prefix of a well-formed sequence starting here goes as one replacement;
    // a byte that cannot start one goes alone.
    unsigned char c = b(i);
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    std::size_t take = 1;
    for (; take < len && i + take < s.size(); ++take) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (take == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b(i + take) < lo || b(i + take) > hi) break;
    }
    out.append(kReplacement);
    i += take;
  }
  return out;
}

void LineSplitter::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t upto = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    scanned_ += nl ? upto + 1 : upto;
    if (discarding_) {
      // The rest of an overlong line: nothing of it is kept.
      if (nl) discarding_ = false;
    } else if (held_.size() + upto > max_) {
      held_.clear();
      held_.shrink_to_fit();
      out.push_back({{}, true});
      discarding_ = nl == nullptr;
    } else {
      held_.append(bytes.substr(0, upto));
      if (nl) out.push_back({std::exchange(held_, {}), false});
    }
    bytes.remove_prefix(nl ? upto + 1 : upto);
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  discarding_ = false;
  if (held_.empty()) return std::nullopt;
  return Line{std::exchange(held_, {}), false};
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Plain ASCII needs no decoding; this is the relay's hot path.
    auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_space(last)) break;
      --end;
      continue;
    }
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    if (n == 0 || start + n != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  return trim_end(s.substr(begin));
}

}  // namespace nestora::text
