// Small OS services the shell needs at start-up and exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace nestora::platform {

// Fills `out` from the operating system's cryptographic random generator.
Result<void> os_random(std::span<unsigned char> out);

// The current user's profile folder: the user-profile known folder on Windows; $HOME on
// POSIX, or the password database's home when HOME is unset. Empty when unknown.
std::optional<std::filesystem::path> user_profile_folder();

// The environment variable `name` as UTF-8 text; nothing when it is unset or its value is
// not valid Unicode (ill-formed UTF-8 on POSIX, a lone surrogate on Windows). Windows keeps
// the environment in UTF-16, where getenv would hand back the ANSI code page's reading.
std::optional<std::string> environment_utf8(const std::string& name);

// Console interrupts and termination requests. `prepare_interrupts` runs first thing in
// main(), before any thread starts, so that every thread inherits the same signal mask.
void prepare_interrupts();

// SessionEnd: the user signs out or the system shuts down (Windows: WM_ENDSESSION).
enum class Interrupt { CtrlC, Terminate, HangUp, SessionEnd };
std::string interrupt_name(Interrupt which);

class InterruptWaiter {
 public:
  // Registers for the interrupt; an error means it cannot be caught on this run.
  static Result<InterruptWaiter> open();
  InterruptWaiter(InterruptWaiter&& other) noexcept;
  InterruptWaiter& operator=(InterruptWaiter&&) = delete;
  ~InterruptWaiter();
  // Blocks until an interrupt arrives, or returns nothing when `stop` is requested.
  std::optional<Interrupt> wait(std::stop_token stop);

 private:
  struct Impl;
  explicit InterruptWaiter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Hands memory the allocator keeps free back to the system, after a burst that needed much
// of it for a short while. The allocator would otherwise keep it for the life of the process.
void release_unused_memory();

// Private files. The data folder holds logs with workspace and pairing codes and, later,
// markers that carry tokens: what this program creates there is for the user's eyes only.

// Creates `dir` with every missing folder above it, each with access for the owner alone
// (0700 on POSIX). Folders that exist already keep their permissions. Errors are the OS's
// own text.
Result<void> create_private_directories(const std::filesystem::path& dir);

// A file opened for appending; created, when missing, with access for the owner alone (0600
// on POSIX). Opening never waits on what lies at the path (a fifo nobody reads, a device) and
// never follows a link there: anything but a regular file is refused, with `not_regular` set.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::filesystem::path& path, bool* not_regular = nullptr);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();
  // Writes all of `bytes`; an error is the OS's own text.
  Result<void> write(std::string_view bytes);

 private:
  struct Impl;
  explicit AppendFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `bytes` to `path` so that no other user can ever read them: the bytes go to a fresh
// temporary file beside `path`, created private (POSIX mode 0600) and never widened, flushed,
// then renamed over `path`. Missing folders on the way are created private too (0700);
// existing ones are left as they are. A reader sees the old file or the whole new one, never
// a part. Whatever lay at `path` (a link included) is replaced, not written through. Errors
// are the OS's own text; on error `path` is unchanged and no temporary file is left.
Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Makes `link` lead to `target`, a file in the same folder, replacing whatever `link` was in
// one step: a symbolic link on POSIX; a hard link on Windows, where a symbolic link needs a
// privilege users rarely hold. Errors are the OS's own text.
Result<void> point_link(const std::filesystem::path& link, const std::filesystem::path& target);

// ---------------------------------------------------------------- the console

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

// Hands `url` to the system's opener (xdg-open on Linux) and waits up to `wait` for its word:
// an opener that fails (no browser, no handler) is an error; one still busy when the wait
// ends counts as done. Returns the opener's name, or nothing when the system has none to
// offer. An error reads "<opener>: <the OS's text or its exit status>". It may block for
// `wait`: call it from a task thread.
Result<std::optional<std::string>> open_with_system(const std::string& url,
                                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

// Who listens on a TCP port of the loopback interface (127.0.0.1, or every address). The
// local services' ports are fixed: with two users signed in, the first user's services hold
// them and the second user's calls would reach them.
struct PortListener {
  bool found = false;      // nothing listens: a call is refused as usual
  bool same_user = true;   // the listening process runs as the user this program runs as
  std::string account;     // the listener's account when it is another one; may be empty
};
// An error when the OS's table cannot be read; the caller then cannot tell.
Result<PortListener> loopback_port_listener(std::uint16_t port);

// Records the program's own path and arguments as they are now. The first call counts: make
// it early, before a self-update can move the running file aside (the OS then names the old
// copy as the running program).
void remember_program_start();
// Holds the named mutex `name` for the rest of the process, so that an installer can wait
// until this program has ended before it replaces its files. When another process holds it
// (an earlier run still ending, as after a restart or an update), a thread of its own takes
// it as soon as it is let go; the call does not wait for that. Windows only; elsewhere it
// does nothing. An error is the OS's text.
Result<void> hold_running_mutex(const std::string& name);

// Replaces this process with a fresh start of the program: the path and the arguments
// recorded at start (recorded now if they never were). Returns only on failure, with the OS's
// text.
Result<void> restart_self();

// The logger's file system: AppendFile, create_private_directories, release_unused_memory.
logging::FileSystem log_file_system();

}  // namespace nestora::platform
