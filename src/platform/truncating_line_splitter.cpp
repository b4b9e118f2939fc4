#include "platform/truncating_line_splitter.h"

#include <cstring>

namespace nestora::platform {
namespace {

std::size_t find(const char* p, std::size_t from, std::size_t n, char c) {
  if (from >= n) return n;
  const void* hit = std::memchr(p + from, c, n - from);
  return hit == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(hit) - p);
}

// Where to cut `kept` when `next` is the first byte left out: not inside a character.
std::size_t cut_point(const std::string& kept, unsigned char next) {
  const std::size_t len = kept.size();
  if ((next & 0xC0) != 0x80) return len;
  for (std::size_t back = 1; back <= 3 && back <= len; ++back) {
    const auto c = static_cast<unsigned char>(kept[len - back]);
    if ((c & 0xC0) == 0x80) continue;
    return c >= 0xC0 ? len - back : len;  // a lead byte starts the split character
  }
  return len;
}

// A line that spanned reads leaves room this large behind at most.
constexpr std::size_t kPartialKeep = 16 * 1024;

void append_events(const OutputBatch& batch, std::vector<OutputEvent>& out) {
  for (const auto& entry : batch.entries()) out.push_back(batch.event(entry));
}

}  // namespace

void TruncatingLineSplitter::feed(const char* p, std::size_t n, std::vector<OutputEvent>& out) {
  OutputBatch batch;
  feed(p, n, batch);
  append_events(batch, out);
}

void TruncatingLineSplitter::finish(std::vector<OutputEvent>& out) {
  OutputBatch batch;
  finish(batch);
  append_events(batch, out);
}

void TruncatingLineSplitter::feed(const char* p, std::size_t n, OutputBatch& out) {
  std::size_t i = 0;
  if (skip_lf_ && n > 0) {
    if (p[0] == '\n') i = 1;
    skip_lf_ = false;
  }
  // Next CR and LF at or after i, found once each and reused, so a buffer of many
  // CR-only lines is still one pass.
  std::size_t next_lf = find(p, i, n, '\n');
  std::size_t next_cr = find(p, i, n, '\r');
  // A read that ends a line is copied into the batch once; its lines point into that copy.
  const std::size_t from = i;
  const std::size_t copied = (next_lf < n || next_cr < n) ? out.add_text(std::string_view(p + i, n - i)) : 0;
  while (i < n) {
    if (next_lf < i) next_lf = find(p, i, n, '\n');
    if (next_cr < i) next_cr = find(p, i, n, '\r');
    std::size_t end = next_lf < next_cr ? next_lf : next_cr;
    if (end == n) {
      hold(p + i, n - i);
      return;
    }
    if (partial_.empty() && cut_ == 0 && end - i <= kMaxLineBytes) {
      out.add_range(kind_, copied + (i - from), copied + (end - from));
    } else {
      emit(p + i, end - i, out);
    }
    if (p[end] == '\r') {
      if (end + 1 < n) {
        i = end + 1 + (p[end + 1] == '\n' ? 1 : 0);
      } else {
        skip_lf_ = true;
        i = end + 1;
      }
    } else {
      i = end + 1;
    }
  }
}

void TruncatingLineSplitter::finish(OutputBatch& out) {
  if (!partial_.empty() || cut_ > 0) emit(nullptr, 0, out);
  skip_lf_ = false;
}

// Adds a piece of the current line, up to the limit; the rest is only counted.
void TruncatingLineSplitter::hold(const char* p, std::size_t len) {
  if (cut_ > 0) {
    cut_ += len;
    return;
  }
  const std::size_t room = kMaxLineBytes - partial_.size();
  if (len <= room) {
    partial_.append(p, len);
    return;
  }
  partial_.append(p, room);
  const std::size_t keep = cut_point(partial_, static_cast<unsigned char>(p[room]));
  cut_ = (partial_.size() - keep) + (len - room);
  partial_.resize(keep);
}

// Ends a line that was held (it spanned reads) or that is over the limit.
void TruncatingLineSplitter::emit(const char* p, std::size_t len, OutputBatch& out) {
  if (len > 0) hold(p, len);
  if (cut_ > 0) {
    partial_.append(kCutMarkerStart);
    partial_.append(std::to_string(cut_));
    partial_.append(kCutMarkerEnd);
    cut_ = 0;
  }
  out.add_line(kind_, partial_);
  partial_.clear();
  if (partial_.capacity() > kPartialKeep) partial_ = std::string();
}

}  // namespace nestora::platform
