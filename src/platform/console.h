// The console: the standard streams as a console tray uses them. One implementation file per
// OS (console_linux.cpp, console_win.cpp).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nestora::platform {

// For the console tray of a program built as a desktop program (Windows), which starts with
// no console: takes the console of the program that started it, for the standard streams it
// was not given. Nothing elsewhere.
void use_parent_console();

// Writes UTF-8 `text` to `stream` and flushes it. A Windows console gets it as UTF-16
// (WriteConsoleW), so "…" stays "…" whatever the console's code page; pipes, files and POSIX
// terminals get the bytes unchanged.
void write_console(std::FILE* stream, std::string_view text);

// True when `stream` is a terminal (a status line can be redrawn in place there).
bool is_terminal(std::FILE* stream);

// One line typed at the console, without its line end. A line longer than the reader's bound
// is reported as soon as it passes the bound, with empty text, and the rest of it is dropped.
struct ConsoleLine {
  std::string text;
  bool too_long = false;
};

// Reads the console's lines in the order they were typed. Reading the terminal from a
// background job would stop the whole program (job control), so such a console cannot be
// opened; later, a job sent to the background reads as end of input.
class ConsoleReader {
 public:
  // Opens `in` for reading; open it on the thread that will read. The stream stays the
  // caller's; it is read directly, never through its buffer.
  static Result<ConsoleReader> open(std::FILE* in, std::size_t max_line_bytes);
  ConsoleReader(ConsoleReader&& other) noexcept;
  ConsoleReader& operator=(ConsoleReader&&) = delete;
  ~ConsoleReader();
  // The next line. Nothing at end of input (an unfinished last line comes first), on a read
  // error, or as soon as `stop` is requested.
  std::optional<ConsoleLine> next(std::stop_token stop);

 private:
  struct Impl;
  explicit ConsoleReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nestora::platform
