/*
 * Shared helpers for log output, random strings, secret comparison and strict number parsing. Both
 * log functions go through one write routine, random strings are built on the random byte source,
 * and port parsing narrows the general integer parser. Nothing is kept between calls. Bad numbers
 * come back as an empty optional, while a failing random source aborts the process and a failing
 * log write is dropped.
 */
#include "common.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace nestora::dev_supervisor {

namespace {

// The newline is joined to the text first so that a single write can carry the whole line; the
// loop resumes at the first unsent byte after a partial write.
void write_line(int fd, std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody is reading our output any more; logging is best effort
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void log_out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void log_err(std::string_view line) { write_line(STDERR_FILENO, line); }

void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      log_err("zav-nestora: random generator unavailable");
      std::abort();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_string(std::string_view alphabet, std::size_t length) {
  // Largest multiple of the alphabet size that fits in a byte: bytes at or above it are redrawn.
  const unsigned limit = 256u - (256u % static_cast<unsigned>(alphabet.size()));
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    random_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      // With 36 characters the limit is 252, so bytes 252 to 255 are redrawn; keeping them would
      // favour the first four characters.
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length mismatch is recorded up front, because the zero padding below would otherwise make
  // "a" equal to "a" plus a zero byte.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubled so that a typed backslash and n cannot pass for an escaped line break.
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<long> parse_long(std::string_view text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // "80x" stops at the x, before end, and is rejected.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<int> parse_port(std::string_view text) {
  auto v = parse_long(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

long long now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace nestora::dev_supervisor
