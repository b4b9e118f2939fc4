/*
 * Leaves a pipe's read end unread, so flushed writes to out block once it is full, until drain()
 * empties it from a background thread.
 */
#include "support/stalled_console.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <thread>

namespace nestora::support {
namespace {

long read_some(int fd, char* buf, unsigned size) {
#ifdef _WIN32
  return ::_read(fd, buf, size);
#else
  return static_cast<long>(::read(fd, buf, size));
#endif
}

}  // namespace

StalledConsole::StalledConsole() {
  int fds[2];
#ifdef _WIN32
  if (::_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) != 0) return;
  out = ::_fdopen(fds[1], "wb");
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  out = ::fdopen(fds[1], "w");
#endif
  read_fd = fds[0];
}

void StalledConsole::drain() {
  // Captures the descriptor by value, so the loop never touches this object afterwards.
  std::thread([fd = read_fd] {
    char buf[65536];
    while (read_some(fd, buf, sizeof buf) > 0) {
    }
  }).detach();
}

}  // namespace nestora::support
