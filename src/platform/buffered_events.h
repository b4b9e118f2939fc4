// The half of an event channel that is the same on every OS: what the OS half has read waits
// in one batch, and next() hands it out an event at a time, next_batch() all at once.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/process.h"

namespace nestora::platform {

class BufferedEventChannel : public EventChannel {
 public:
  std::optional<OutputEvent> next() override;
  bool next_batch(OutputBatch& out) override;

 protected:
  // Blocks until it has added events to `ready_`, or set `finished_` after the last of them.
  virtual void pump() = 0;

  OutputBatch ready_;  // events not handed out yet, from entry head_ on
  bool finished_ = false;

 private:
  std::size_t head_ = 0;
};

}  // namespace nestora::platform
