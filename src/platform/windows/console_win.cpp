// The console's line reader on Windows. A console or pipe read cannot be woken from another
// thread reliably, so a reader thread of its own blocks in the read and hands what it gets to
// `next`, which waits on it together with the stop request. At the program's end the reader
// may still sit in its read; it owns nothing of the caller's but the shared queue, and the
// process's exit ends it.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/console.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

void use_parent_console() {
  const auto missing = [](DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  const bool in = missing(STD_INPUT_HANDLE), out = missing(STD_OUTPUT_HANDLE), err = missing(STD_ERROR_HANDLE);
  if (!in && !out && !err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from Explorer: nothing to take
  FILE* f = nullptr;
  if (in) ::_wfreopen_s(&f, L"CONIN$", L"r", stdin);
  if (out) ::_wfreopen_s(&f, L"CONOUT$", L"w", stdout);
  if (err) ::_wfreopen_s(&f, L"CONOUT$", L"w", stderr);
}

void write_console(std::FILE* stream, std::string_view text) {
  if (stream == nullptr) return;
  const int fd = ::_fileno(stream);
  const intptr_t os_handle = fd < 0 ? -1 : ::_get_osfhandle(fd);
  HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
  DWORD mode = 0;
  if (os_handle == -1 || os_handle == -2 || !::GetConsoleMode(handle, &mode)) {
    // A pipe or a file: the UTF-8 bytes, which whoever reads them expects.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  // The console would read bytes in its output code page (an OEM one such as 437 or 850 by
  // default), which turns "…" into "ΓÇª". As UTF-16 it shows every character it has a glyph for.
  std::fflush(stream);  // whatever went through the C library's buffer comes first
  const std::wstring wide = win::widen(text::lossy_utf8(text));
  std::size_t at = 0;
  while (at < wide.size()) {
    // In pieces: older consoles refuse a single write of more than about 64 KiB.
    std::size_t n = std::min<std::size_t>(wide.size() - at, 8192);
    if (n < wide.size() - at && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;  // a pair stays whole
    DWORD written = 0;
    if (!::WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    at += written;
  }
}

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ConsoleLine> ready;
  bool ended = false;
};

void read_input(HANDLE in, bool console, std::size_t max_line_bytes, const std::shared_ptr<Shared>& shared) {
  // One byte more than the bound for the CR of a CR LF end: the bound is on the text.
  text::RefusingLineSplitter splitter(max_line_bytes + 1);
  std::vector<text::RefusingLineSplitter::Line> lines;
  auto hand_over = [&](bool end) {
    if (end) {
      if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
    }
    {
      std::lock_guard lock(shared->mu);
      for (auto& l : lines) {
        // A console (and many Windows programs writing to a pipe) ends lines with CR LF.
        if (!l.text.empty() && l.text.back() == '\r') l.text.pop_back();
        if (l.text.size() > max_line_bytes) {
          l.text.clear();
          l.too_long = true;
        }
        shared->ready.push_back({std::move(l.text), l.too_long});
      }
      shared->ended = shared->ended || end;
    }
    lines.clear();
    shared->cv.notify_all();
  };
  std::vector<char> bytes(64 * 1024);
  std::vector<wchar_t> wide(16 * 1024);
  for (;;) {
    DWORD n = 0;
    std::string_view got;
    std::string converted;
    if (console) {
      // The console's own text, whatever its code page.
      if (!::ReadConsoleW(in, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr) || n == 0) break;
      // Ctrl+Z at the start of a line is the console's end of input.
      if (n >= 1 && wide[0] == 0x1A) break;
      converted = win::narrow(std::wstring_view(wide.data(), n));
      got = converted;
    } else {
      if (!::ReadFile(in, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) break;
      got = std::string_view(bytes.data(), n);
    }
    splitter.feed(got, lines);
    if (!lines.empty()) hand_over(false);
  }
  hand_over(true);
}

}  // namespace

struct ConsoleReader::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

Result<ConsoleReader> ConsoleReader::open(std::FILE* in, std::size_t max_line_bytes) {
  if (in == nullptr) return Error{"no console input"};
  const int fd = ::_fileno(in);
  const intptr_t os_handle = fd < 0 ? -1 : ::_get_osfhandle(fd);
  if (os_handle == -1 || os_handle == -2) return Error{"no console input"};
  HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(handle, &mode) != 0;
  auto impl = std::make_unique<Impl>();
  try {
    std::thread(read_input, handle, console, max_line_bytes, impl->shared).detach();
  } catch (const std::exception& e) {
    return Error{std::string("start the console reader: ") + e.what()};
  }
  return ConsoleReader(std::move(impl));
}

ConsoleReader::ConsoleReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleReader::ConsoleReader(ConsoleReader&& other) noexcept = default;
ConsoleReader::~ConsoleReader() = default;

std::optional<ConsoleLine> ConsoleReader::next(std::stop_token stop) {
  if (!impl_) return std::nullopt;
  Shared& s = *impl_->shared;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait(lock, stop, [&] { return !s.ready.empty() || s.ended; })) return std::nullopt;
  if (s.ready.empty()) return std::nullopt;
  ConsoleLine line = std::move(s.ready.front());
  s.ready.pop_front();
  return line;
}

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
  DWORD mode = 0;
  return handle != -1 && ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

}  // namespace nestora::platform
