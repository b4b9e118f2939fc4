// Splits a child's output stream into lines, the same way on every OS: LF, CR, and CR LF (also
// across two reads) each end a line, and a last line without an end is delivered when the
// stream ends. A line is held only up to kMaxLineBytes; past that it is counted, not kept, and
// delivered truncated, with a marker (see process.h). Bytes are passed on as they came: turning
// invalid UTF-8 into text is the reader's business, but a cut never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/process.h"

namespace nestora::platform {

class TruncatingLineSplitter {
 public:
  explicit TruncatingLineSplitter(OutputEvent::Kind kind) : kind_(kind) {}

  // Adds every line that `p[0..n)` completes.
  void feed(const char* p, std::size_t n, OutputBatch& out);
  void feed(const char* p, std::size_t n, std::vector<OutputEvent>& out);
  // The stream ended: a last line without an end still counts.
  void finish(OutputBatch& out);
  void finish(std::vector<OutputEvent>& out);

 private:
  void hold(const char* p, std::size_t len);
  void emit(const char* p, std::size_t len, OutputBatch& out);

  OutputEvent::Kind kind_;
  std::string partial_;  // the current line so far, at most kMaxLineBytes
  std::size_t cut_ = 0;  // bytes of the current line left out, once it is over the limit
  bool skip_lf_ = false;
};

}  // namespace nestora::platform
