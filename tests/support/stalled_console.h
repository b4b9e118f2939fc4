// A console that nobody reads, for the logger's tests: the write end of a pipe whose reader
// does not read until the test lets it.
#pragma once

#include <cstdio>

namespace nestora::support {

struct StalledConsole {
  std::FILE* out = nullptr;  // null when the pipe could not be made
  int read_fd = -1;
  StalledConsole();
  // Lets everything still waiting for the console through, for good.
  void drain();
};

}  // namespace nestora::support
