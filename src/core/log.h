// The one structured logger of the process: level, target, message and named fields, to the
// console and to a daily file in the data directory.
//
//   2025-03-07T10:15:02.123456Z  INFO nestora_desktop: logging to file log_dir=/home/u/...
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/paths.h"
#include "core/result.h"

namespace nestora::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view kShellTarget = "nestora_desktop";
inline constexpr std::string_view kSupervisorTarget = "supervisor";

// A named value, already in the form it is written in.
struct Field {
  std::string name;
  std::string value;
};

// Display form.
Field field(std::string_view name, std::string_view value);
inline Field field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
inline Field field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
Field field(std::string_view name, const std::filesystem::path& value);
inline Field field(std::string_view name, bool value) { return Field{std::string(name), value ? "true" : "false"}; }
template <std::integral T>
Field field(std::string_view name, T value) {
  return Field{std::string(name), std::to_string(value)};
}
// Debug form: a text quoted with escapes ("a\"b\n"); an optional number as Some(n) / None.
Field debug_field(std::string_view name, std::string_view text);
Field debug_field(std::string_view name, std::optional<std::int64_t> number);

// Writes one record, from any thread. Records below the filter are dropped cheaply.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
bool enabled(Level level, std::string_view target);

// One record of a run given to write_lines: a message without fields.
struct Line {
  Level level;
  std::string_view message;
};
// Writes a run of records of one target, from any thread: the same bytes as write() called
// once per line (each line its own timestamp; the same filter, redaction and drop rule), but
// formatted in one go and queued with one lock per output.
void write_lines(std::string_view target, std::span<const Line> lines);

inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, kShellTarget, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, kShellTarget, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, kShellTarget, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, kShellTarget, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, kShellTarget, m, f); }

// Secrets (the relay trust secret, bot tokens) registered here never reach an output: any
// occurrence in a record is replaced by "[redacted]". A safety net only: texts shorter than
// 16 characters are not registered, since they would rewrite unrelated text; the code never
// logs a secret in the first place.
void register_secret(std::string_view secret);

// The level filter: a default level plus per-target levels, from directives such as
// "debug", "warn,supervisor=info" or "nestora_desktop=trace". Returns nothing for an
// unparsable text.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;  // exact target names
  bool allows(Level level, std::string_view target) const;
};
std::optional<Filter> parse_filter(std::string_view directives);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The logger's way to the file system. The OS layer provides it (platform::log_file_system()),
// so the logger itself stays portable.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes all of `bytes`; an error is the OS's own text.
  virtual Result<void> write(std::string_view bytes) = 0;
};
using ConsoleWriter = std::function<void(std::FILE* stream, std::string_view text)>;
struct FileSystem {
  // Opens `path` for appending, created for the owner alone when missing, without ever
  // waiting on what lies there. Sets `*not_regular` when the path holds something other than
  // a regular file (a fifo, a link, a folder, a device).
  std::function<Result<std::unique_ptr<LogFile>>(const std::filesystem::path& path, bool* not_regular)> open_append;
  // Creates the missing folders of `dir` for the owner alone; leaves existing ones as they are.
  std::function<Result<void>(const std::filesystem::path& dir)> create_private_directories;
  // Hands memory freed after a burst back to the system, where the allocator keeps it.
  std::function<void()> release_unused_memory;
  // Writes a line to the console stream as the console shows text (a Windows console takes
  // UTF-16, not the UTF-8 bytes); when empty, the bytes are written as they are.
  ConsoleWriter write_console;
  // Makes `link` lead to `target` (the day's file, in the same folder), replacing it.
  std::function<Result<void>(const std::filesystem::path& link, const std::filesystem::path& target)> point_link;
};

struct Options {
  Filter filter;
  bool color = true;                             // ANSI colour on the console
  std::optional<std::filesystem::path> log_dir;  // no file output when empty
  FileSystem files;                              // needed when log_dir is set
  std::string file_prefix = "desktop.log";
  std::size_t queue_lines = 128'000;           // file queue bound, in lines...
  std::size_t queue_bytes = 32u << 20;         // ...and in bytes; a full queue drops new lines
  std::chrono::milliseconds flush_wait{5000};  // how long flush() and shutdown() wait at most
  std::FILE* console = stdout;                 // null: no console output; written by its own thread
  Clock clock;                                 // system clock when empty
  std::function<void()> before_write;          // tests: runs on the writer thread before it takes each batch
};

// Installs the process-wide logger with exactly these options (tests and benchmarks).
// An error means the log file of the day could not be opened.
Result<void> install(Options options);

// The start-up set-up: filter from the environment variable named in `config`, colour
// unless NO_COLOR is non-empty, the data directory created under the profile folder when
// it is known (missing folders for the owner alone); then INFO "logging to file" with
// `log_dir`. Console only when the folder is unknown or cannot be created, and, with a WARN
// record, when the day's log path holds something other than a regular file (a fifo, a
// link, a folder). An error is fatal to the caller. `console` is standard
// output in the product; tests pass a file to read what the console got.
Result<void> setup(const Config& config, const Paths& paths, FileSystem files, std::FILE* console = stdout);

// Waits, at most `flush_wait`, until every queued line has reached the file and the console.
// A writer that made no progress through an earlier wait is not waited for again.
void flush();
// Writes what the file queue holds and stops its thread, then waits for the console, both
// within one `flush_wait`; whatever is still queued then is dropped. Later records go to the
// console only.
void shutdown();

// Lines dropped because the file queue was full, or left in it when shutdown gave up, since
// install.
std::uint64_t dropped_lines();

}  // namespace nestora::logging
