// Text helpers shared by the actions and the version label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nestora::text {

// The one UTF-8 decoder. At `i`: a well-formed sequence (`valid`, its length and code
// point), or the maximal invalid subpart there (not `valid`, `length` at least 1), which a
// lossy reader replaces by one U+FFFD.
struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
  char32_t code_point = 0;
};
Utf8Step decode_utf8(std::string_view s, std::size_t i);

// Index of the first byte that is not part of well-formed UTF-8; s.size() when all are.
std::size_t valid_utf8_prefix(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Text from a peer (a response body, a line someone typed) made safe to show, log or write
// as JSON: each ill-formed part becomes one U+FFFD, as a maximal invalid subsequence does in
// common decoders. Well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
// The same, appended to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text, or at
// its end only.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// An optional number in the debug form of the log records: "Some(7)" or "None".
std::string some_or_none(std::optional<std::int64_t> number);

// Cuts a byte stream into '\n'-terminated lines (a '\r' before the '\n' stays). Each byte is
// looked at once however the stream is split into reads. A line longer than `max_line`
// bytes is never held: it is refused, reported once as soon as it passes the bound, and the
// rest of it is dropped as it arrives. (Its kin: platform::TruncatingLineSplitter keeps the
// head of such a line, for a child's output; platform::webview::DroppingLineSplitter drops it whole.)
class RefusingLineSplitter {
 public:
  struct Line {
    std::string text;  // empty for an overlong line
    bool too_long = false;
  };

  explicit RefusingLineSplitter(std::size_t max_line) : max_(max_line) {}

  // Appends the lines that `bytes` completes (and an overlong report) to `out`.
  void feed(std::string_view bytes, std::vector<Line>& out);
  // End of input: the unterminated rest, if there is one.
  std::optional<Line> finish();

  std::size_t held() const { return held_.size(); }
  std::uint64_t bytes_scanned() const { return scanned_; }

 private:
  std::size_t max_;
  std::string held_;
  bool discarding_ = false;
  std::uint64_t scanned_ = 0;
};

}  // namespace nestora::text
