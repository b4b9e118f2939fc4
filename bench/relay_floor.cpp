// The yardstick of the supervisor relay (bench_supervisor): the least work a relay does, in
// one thread. It reads a child's output from standard input the way the shell does (a pipe
// of 1 MiB, reads of 128 KiB, a 1 ms pause after a read that did not fill the buffer), splits
// it into lines, makes each one log text (valid UTF-8, trailing white space removed), formats
// it in the log's line format with its own timestamp, and appends what one read brought to
// the file named by its argument in one write. No queue, no second thread, no console.
//
//   relay_floor OUT_FILE < child-output
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/text.h"

namespace {

constexpr std::size_t kReadChunk = 128 * 1024;
constexpr int kPipeSize = 1024 * 1024;
constexpr auto kCoalesce = std::chrono::milliseconds(1);

// "2025-03-07T10:15:02.123456Z", the date and time of day formatted once per second.
class Timestamps {
 public:
  void append(std::string& out) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != second_) {
      second_ = ts.tv_sec;
      tm utc{};
      ::gmtime_r(&ts.tv_sec, &utc);
      std::snprintf(text_, sizeof text_, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    char fraction[8] = {'.'};
    auto us = static_cast<unsigned>(ts.tv_nsec / 1000);
    for (int i = 6; i >= 1; --i, us /= 10) fraction[i] = static_cast<char>('0' + us % 10);
    fraction[7] = 'Z';
    out.append(text_, 19);
    out.append(fraction, sizeof fraction);
  }

 private:
  time_t second_ = -1;
  char text_[64] = {};
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay_floor OUT_FILE < child-output\n");
    return 2;
  }
  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    std::fprintf(stderr, "relay_floor: open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  ::fcntl(0, F_SETPIPE_SZ, kPipeSize);
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  std::string partial, text, formatted;
  Timestamps timestamps;
  auto append_line = [&](std::string_view bytes) {
    timestamps.append(formatted);
    formatted += "  INFO supervisor: ";
    if (nestora::text::is_valid_utf8(bytes)) {
      formatted += nestora::text::trim_end(bytes);
    } else {
      text.clear();
      nestora::text::append_lossy_utf8(text, bytes);
      formatted += nestora::text::trim_end(text);
    }
    formatted += '\n';
  };
  for (;;) {
    const ssize_t n = ::read(0, buf.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "relay_floor: read: %s\n", std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    std::string_view rest(buf.get(), static_cast<std::size_t>(n));
    formatted.clear();
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      if (partial.empty()) {
        append_line(rest.substr(0, end));
      } else {
        partial.append(rest.substr(0, end));
        append_line(partial);
        partial.clear();
      }
    }
    partial.append(rest);
    if (!write_all(out, formatted)) {
      std::fprintf(stderr, "relay_floor: write: %s\n", std::strerror(errno));
      return 1;
    }
    if (static_cast<std::size_t>(n) < kReadChunk) std::this_thread::sleep_for(kCoalesce);
  }
  formatted.clear();
  if (!partial.empty()) append_line(partial);
  return write_all(out, formatted) && ::close(out) == 0 ? 0 : 1;
}
