/*
 * Decodes, checks and repairs UTF-8, trims white space and cuts a byte stream into lines. The
 * prefix check, the lossy copy and both trims walk the text with decode_utf8, whose step length is
 * at least 1, so their loops also get past ill-formed bytes. RefusingLineSplitter works on raw
 * bytes instead and carries an unfinished line from one feed() to the next until a newline or
 * finish() hands it out.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace nestora::text {

namespace {

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+200B, right after this range, is not White_Space.
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// `i` must be below s.size(), as the lead byte is read unchecked.
Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, true, c};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (overlong only), or F5 and up.
    return {1, false, 0};
  }
  std::size_t k = 0;
  for (; k < need && i + 1 + k < s.size(); ++k) {
    const unsigned char d = byte(i + 1 + k);
    if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF)) break;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (k == need) return {need + 1, true, cp};
  // Covers the lead and the k continuation bytes accepted, but not the byte that broke the
  // sequence: E2 82 41 gives length 2, and the 41 is then decoded as 'A'.
  return {k + 1, false, 0};
}

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, eight bytes at a time: most text is, and the relay reads every line.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy, since the text may start at an unaligned address. The mask tests the top bit of
      // each byte, so byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The loop above may stop exactly at the end, where decode_utf8 has no byte to read.
    if (i >= s.size()) break;
    const auto step = decode_utf8(s, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

void append_lossy_utf8(std::string& out, std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::size_t good = valid_utf8_prefix(s);
  out.append(s.substr(0, good));
  for (std::size_t i = good; i < s.size();) {
    const auto step = decode_utf8(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // A lone bad byte grows from one byte to three, so the slack covers eight of them before the
  // string must grow.
  out.reserve(s.size() + 16);
  append_lossy_utf8(out, s);
  return out;
}

std::string some_or_none(std::optional<std::int64_t> number) {
  return number ? "Some(" + std::to_string(*number) + ")" : std::string("None");
}

void RefusingLineSplitter::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t upto = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    scanned_ += nl ? upto + 1 : upto;
    if (discarding_) {
      // The rest of an overlong line: nothing of it is kept.
      if (nl) discarding_ = false;
    } else if (held_.size() + upto > max_) {
      // `upto` leaves out the newline, so a line of exactly max_ bytes still passes. When the
      // newline is already in this chunk, the line is over and nothing is left to discard.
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

std::optional<RefusingLineSplitter::Line> RefusingLineSplitter::finish() {
  // An overlong line was reported by feed() and left held_ empty, so its tail yields nothing here.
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
    const auto step = decode_utf8(s, start);
    // The length test catches stray bytes after a space: C2 A0 80 steps back to C2, which decodes
    // as U+00A0 with length 2 rather than 3, so the 80 stays.
    if (!step.valid || start + step.length != end || !is_space(step.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto step = decode_utf8(s, begin);
    if (!step.valid || !is_space(step.code_point)) break;
    begin += step.length;
  }
  return trim_end(s.substr(begin));
}

}  // namespace nestora::text
