/*
 * Converts between UTF-8 text and file system paths. Both public functions choose by
 * fs::path::value_type at compile time: char paths carry the bytes across untouched, while paths
 * of two-byte units go through utf16_of in one direction and utf8_of in the other. Those two put
 * U+FFFD where the input is ill-formed, so on such paths only well-formed text survives the round
 * trip.
 */
#include "core/utf8_path.h"

#include <type_traits>

#include "core/text.h"

namespace nestora {
namespace fs = std::filesystem;

namespace {

// The library's own conversions throw on a lone surrogate or an ill-formed byte; these do
// not, since a path that cannot be shown must still be logged. Only a UTF-16 path type
// (Windows) calls them.
[[maybe_unused]] std::u16string utf16_of(std::string_view valid_utf8) {
  std::u16string out;
  // Enough for any input: no sequence gives more UTF-16 units than it has bytes.
  out.reserve(valid_utf8.size());
  for (std::size_t i = 0; i < valid_utf8.size();) {
    const auto step = text::decode_utf8(valid_utf8, i);
    const char32_t cp = step.valid ? step.code_point : U'\uFFFD';
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += step.length;
  }
  return out;
}

// `cp` must not be a surrogate, which would come out as three ill-formed bytes; utf8_of replaces
// those first.
[[maybe_unused]] void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <typename Unit>
std::string utf8_of(std::basic_string_view<Unit> units) {
  std::string out;
  // Only a starting size, as one unit can take three bytes.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = static_cast<char32_t>(units[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      const char32_t low = static_cast<char32_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without its low half ends up here alone, and the unit after it is still
    // read on its own.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : u);
  }
  return out;
}

// Templates, so that only the branch of this platform's path type is compiled.
template <typename Native>
fs::path from_utf8(std::string_view text) {
  if constexpr (std::is_same_v<Native, char>) {
    return fs::path(std::string(text));
  } else {
    static_assert(sizeof(Native) == sizeof(char16_t), "paths are bytes or UTF-16");
    const std::u16string wide = utf16_of(text);
    // Copied unit by unit, because wchar_t and char16_t are distinct types even at the same size.
    return fs::path(std::basic_string<Native>(wide.begin(), wide.end()));
  }
}

template <typename Native>
std::string to_utf8(const std::basic_string<Native>& native) {
  if constexpr (std::is_same_v<Native, char>) {
    return native;
  } else {
    return utf8_of(std::basic_string_view<Native>(native));
  }
}

}  // namespace

fs::path path_from_utf8(std::string_view text) { return from_utf8<fs::path::value_type>(text); }

std::string path_to_utf8(const fs::path& path) { return to_utf8<fs::path::value_type>(path.native()); }

}  // namespace nestora
