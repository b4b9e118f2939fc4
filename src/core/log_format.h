// How the logger turns records into the bytes of the log: timestamps, level texts and colours,
// escapes, whole records and runs of records, and the redaction of registered secrets. For the
// core layer and its tests; callers log through core/log.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace nestora::logging::format {

inline constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
inline constexpr std::string_view kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
inline constexpr std::string_view kColorReset = "\x1b[0m";
inline constexpr std::size_t kLevels = std::size(kLevelText);
inline constexpr std::string_view kRedacted = "[redacted]";
// Where a record's level and body start: after "2025-03-07T10:15:02.123456Z " and "LEVEL ".
inline constexpr std::size_t kLevelAt = 28;
inline constexpr std::size_t kBodyAt = kLevelAt + 6;
// Shorter texts are too likely to occur in ordinary records (a token "1" would rewrite every
// "attempt=1"); they are not redacted, and must never be logged in the first place.
inline constexpr std::size_t kMinSecretLength = 16;

// ---- times and names ----

// The UTC day of a time, counted from 1970-01-01.
std::int64_t day_of(std::chrono::system_clock::time_point tp);
// "2025-03-07T10:15:02.123456Z"
inline constexpr std::size_t kTimestampSize = 27;
static_assert(kLevelAt == kTimestampSize + 1);
// Writes the timestamp of a time into out[0, kTimestampSize); returns the UTC day of the time.
std::int64_t put_timestamp(char* out, std::chrono::system_clock::time_point tp);
// Appends the timestamp of a time; returns its UTC day.
std::int64_t append_timestamp(std::string& out, std::chrono::system_clock::time_point tp);
// "<prefix>.YYYY-MM-DD", the name of a day's log file.
std::string day_file_name(const std::string& prefix, std::int64_t day);
// A path as the log shows it: UTF-8 on every platform, and never an exception for a name no
// text can hold.
std::string display(const std::filesystem::path& path);
// The inside of a quoted debug text: quotes, backslashes and control characters escaped.
void append_escaped(std::string& out, std::string_view text);

// ---- buffers ----

// Frees a string's buffer. Assigning an empty string would not: the library keeps the old
// buffer for the short text.
void give_back(std::string& buffer);
// A thread that once relayed a huge line does not keep a buffer of that size.
void release_if_large(std::string& buffer);

// Where the UTC day changes in a run of formatted lines: from line `first` on, `day`.
struct DayRun {
  std::size_t first;
  std::int64_t day;
};

// Formatted lines on their way to the queues: the bytes one after another, where each line
// ends, and the day of each run of lines.
struct LineRun {
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<DayRun> days;

  // Ends the line that `text` has grown by since the last one.
  void end_line(std::int64_t day) { end_line(text.size(), day); }
  // Ends a line at `end`, for a run written into a buffer sized beforehand.
  void end_line(std::size_t end, std::int64_t day) {
    if (days.empty() || days.back().day != day) days.push_back(DayRun{ends.size(), day});
    ends.push_back(end);
  }
  void clear() {
    text.clear();
    ends.clear();
    days.clear();
  }
  // A thread that once relayed a burst does not keep room for it.
  void release_if_large();
};

// ---- redaction ----

// Registered secrets, longest first.
using Secrets = std::vector<std::string>;

// Adds a secret in every form a record can carry it (as it is, and escaped as a debug field
// writes it), keeping the list longest first and without repeats.
void add_secret(Secrets& secrets, std::string_view secret);
// Replaces every secret in `line` from `from` on by "[redacted]".
void redact(std::string& line, std::size_t from, const Secrets& secrets);
// Whether any secret occurs in `text`.
bool contains_secret(std::string_view text, const Secrets& secrets);
// Redacts each line of a run as record() redacts a record: in its body only.
void redact_lines(LineRun& run, const Secrets& secrets);

// ---- records ----

// The time of a record: the clock of the installation, the system clock when it has none.
inline std::chrono::system_clock::time_point now(const Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Formats one record into `line` (emptied first), its line end included:
// "<timestamp> <LEVEL> <target>: <message> <name>=<value>...", with the secrets redacted in
// all but the timestamp and level. Reads `clock` once; returns the UTC day of the record.
std::int64_t record(std::string& line, const Clock& clock, Level level, std::string_view target,
                    std::string_view message, std::initializer_list<Field> fields, const Secrets* secrets);
// The console form of a formatted record (emptied first): the level in its colour.
void colored_record(std::string& colored, std::string_view line, Level level);

// Formats the lines that `allowed` lets through (by level) as record() formats each, one
// after another into `formatted`, and their levels into `levels` (both emptied first). Reads
// `clock` once per line taken.
void run(LineRun& formatted, std::vector<Level>& levels, std::string_view target, std::span<const Line> lines,
         std::span<const bool, kLevels> allowed, const Clock& clock, const Secrets* secrets);
// The console form of a formatted run (emptied first): each line's level in its colour.
void colored_run(LineRun& colored, const LineRun& formatted, std::span<const Level> levels);

}  // namespace nestora::logging::format
