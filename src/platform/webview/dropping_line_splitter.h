// Cuts the bytes of a pipe into "\n"-terminated lines, for the web-view protocol on both ends
// of it. A line is held only up to a bound; a longer one is dropped whole and its length
// reported, so one runaway line costs nothing but itself and the lines after it still arrive.
// (Its kin: platform::TruncatingLineSplitter keeps the head of such a line, for a child's
// output; text::RefusingLineSplitter reports it as soon as it passes the bound.)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nestora::platform::webview {

class DroppingLineSplitter {
 public:
  struct Item {
    std::string line;         // without its "\n"
    std::size_t dropped = 0;  // non-zero: a line this long (in bytes) was dropped
  };

  explicit DroppingLineSplitter(std::size_t limit) : limit_(limit) {}

  // Appends an item for every line that `p[0..n)` completes.
  void feed(const char* p, std::size_t n, std::vector<Item>& out) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (c == '\n') {
        if (dropping_) {
          out.push_back(Item{{}, dropped_});
        } else {
          out.push_back(Item{std::move(partial_), 0});
        }
        partial_.clear();
        dropping_ = false;
        dropped_ = 0;
        continue;
      }
      if (dropping_) {
        ++dropped_;
      } else if (partial_.size() == limit_) {
        dropping_ = true;
        dropped_ = partial_.size() + 1;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.push_back(c);
      }
    }
  }

  // The stream ended. Bytes after the last "\n" are no line: their count, or 0.
  std::size_t finish() {
    const std::size_t left = dropping_ ? dropped_ : partial_.size();
    partial_.clear();
    dropping_ = false;
    dropped_ = 0;
    return left;
  }

 private:
  std::size_t limit_;
  std::string partial_;
  bool dropping_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace nestora::platform::webview
