// The console's line reader on Linux: poll on the input and on an eventfd that a stop request
// writes to, so a wait for the next line ends at once when the program ends.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stop_token>
#include <vector>

#include "core/text.h"
#include "platform/console.h"

namespace nestora::platform {

void write_console(std::FILE* stream, std::string_view text) {
  if (stream == nullptr) return;
  // Terminals here take UTF-8 as they are given it.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

struct ConsoleReader::Impl {
  int in = -1;  // the caller's; not closed here
  int wake = -1;
  text::RefusingLineSplitter splitter;
  std::deque<ConsoleLine> ready;
  bool ended = false;

  explicit Impl(std::size_t max_line_bytes) : splitter(max_line_bytes) {}
  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  void take(std::vector<text::RefusingLineSplitter::Line>& lines) {
    for (auto& l : lines) ready.push_back({std::move(l.text), l.too_long});
    lines.clear();
  }
};

Result<ConsoleReader> ConsoleReader::open(std::FILE* in, std::size_t max_line_bytes) {
  if (in == nullptr) return Error{"no console input"};
  const int fd = ::fileno(in);
  if (fd < 0) return Error{"no console input"};
  // Reading the terminal from a background job would stop the whole program (SIGTTIN) before
  // it has even started its services. With the signal blocked on the reading thread, a job
  // sent to the background later reads EIO instead, which ends input.
  sigset_t ttin;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  ::pthread_sigmask(SIG_BLOCK, &ttin, nullptr);
  if (::isatty(fd) == 1) {
    pid_t foreground = ::tcgetpgrp(fd);
    if (foreground != -1 && foreground != ::getpgrp()) return Error{"the terminal belongs to another job"};
  }
  auto impl = std::make_unique<Impl>(max_line_bytes);
  impl->in = fd;
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Error{std::strerror(errno)};
  return ConsoleReader(std::move(impl));
}

ConsoleReader::ConsoleReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleReader::ConsoleReader(ConsoleReader&& other) noexcept = default;
ConsoleReader::~ConsoleReader() = default;

std::optional<ConsoleLine> ConsoleReader::next(std::stop_token stop) {
  if (!impl_) return std::nullopt;
  auto& s = *impl_;
  const int wake = s.wake;
  std::stop_callback on_stop(stop, [wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  std::vector<char> buf;
  std::vector<text::RefusingLineSplitter::Line> lines;
  while (s.ready.empty() && !s.ended) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2] = {{s.in, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      s.ended = true;
      break;
    }
    if (fds[1].revents & POLLIN) return std::nullopt;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    if (buf.empty()) buf.resize(64 * 1024);
    ssize_t n = ::read(s.in, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      s.splitter.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), lines);
      s.take(lines);
      continue;
    }
    // End of input, an error, or EIO from a terminal we no longer own.
    if (auto rest = s.splitter.finish()) lines.push_back(std::move(*rest));
    s.take(lines);
    s.ended = true;
  }
  if (s.ready.empty()) return std::nullopt;
  ConsoleLine line = std::move(s.ready.front());
  s.ready.pop_front();
  return line;
}

void use_parent_console() {}

bool is_terminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) != 0; }

}  // namespace nestora::platform
