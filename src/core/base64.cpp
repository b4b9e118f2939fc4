/*
 * Converts between bytes and padded base64 text, working on groups of three bytes and four
 * characters through one 24-bit integer. Decoding is strict: whitespace, misplaced padding and
 * leftover bits are errors that name an offset, so text that decodes is exactly what encoding its
 * bytes gives back. Empty input gives empty output both ways.
 */
#include "core/base64.h"

#include <cstdint>
#include <cstdio>

namespace nestora {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string byte_text(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

}  // namespace

Result<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Error{"invalid length " + std::to_string(text.size()) + ", not a multiple of 4"};
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool final_group = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only closes the last group, and only in its last one or two places.
        if (!final_group || k < 2) return Error{"invalid padding at offset " + std::to_string(i + k)};
        ++padding;
        v[k] = 0;
        continue;
      }
      // Only the fourth place can get here, after '=' in the third, so the offset names that '='.
      // For "QQ=A" it is 2.
      if (padding > 0) return Error{"invalid padding at offset " + std::to_string(i + k - 1)};
      v[k] = base64_value(c);
      if (v[k] < 0) return Error{"invalid byte " + byte_text(c) + " at offset " + std::to_string(i + k)};
    }
    // "QQ==" has the values 16, 16, 0, 0, which make 0x410000: one byte, 0x41.
    const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that the padding leaves unused must be zero, so each byte string has exactly one
    // encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      // "QR==" makes 0x411000, whose low 16 bits are not zero, so it is refused. The offset names
      // the last character before the padding, here 1.
      return Error{"non-canonical encoding at offset " + std::to_string(i + 3 - padding)};
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the other
  // bytes of the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(g >> shift) & 0x3F]);
  }
  // One leftover byte gives two characters and "==", two give three and "=". The unfilled low bits
  // stay zero, as the strict decoder demands.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t g = at(i) << 16;
    if (rest == 2) g |= at(i + 1) << 8;
    out.push_back(kAlphabet[(g >> 18) & 0x3F]);
    out.push_back(kAlphabet[(g >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(g >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace nestora
