/*
 * Hands out one waiting batch, singly or whole, and pumps for more only when it is empty;
 * finished_ is tested after the batch, so the last events still go out.
 */
#include "platform/buffered_events.h"

namespace nestora::platform {

std::optional<OutputEvent> BufferedEventChannel::next() {
  for (;;) {
    if (head_ < ready_.size()) {
      OutputEvent ev = ready_.event(ready_.entries()[head_++]);
      if (head_ == ready_.size()) {
        ready_.clear();
        head_ = 0;
      }
      return ev;
    }
    if (finished_) return std::nullopt;
    pump();
  }
}

bool BufferedEventChannel::next_batch(OutputBatch& out) {
  out.clear();
  for (;;) {
    if (head_ < ready_.size()) {
      if (head_ == 0) {
        out.swap(ready_);  // and the caller's emptied buffers are filled next
      } else {
        // next() already took the first ones: with head_ 2 of 5, entries 2 to 4 are copied.
        for (std::size_t i = head_; i < ready_.size(); ++i) out.add(ready_.event(ready_.entries()[i]));
      }
      ready_.clear();
      head_ = 0;
      return true;
    }
    if (finished_) return false;
    pump();
  }
}

}  // namespace nestora::platform
