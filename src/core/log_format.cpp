// The logger's formatting. Records arrive many times a second from any thread; everything here
// works on buffers the caller owns and keeps per thread.
#include "core/log_format.h"

#include "core/text.h"
#include "core/utf8_path.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>

namespace nestora::logging {
namespace format {
namespace {

// A run buffer up to this size is kept for the thread's next run; a larger one (after a burst)
// is given back.
constexpr std::size_t kRunBufferMax = 1 << 20;
constexpr std::size_t kLineBufferMax = 64 << 10;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void put_digits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "00".."99": a record's microseconds take three look-ups instead of six divisions.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void put_micros(char* out, std::uint32_t us) {
  std::memcpy(out, &kDigitPairs[2 * (us / 10000)], 2);
  std::memcpy(out + 2, &kDigitPairs[2 * (us / 100 % 100)], 2);
  std::memcpy(out + 4, &kDigitPairs[2 * (us % 100)], 2);
}

// Writes "YYYY-MM-DD" of a day counted from 1970-01-01 into out[0..10).
void put_date(char* out, std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  put_digits(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<unsigned>(ymd.day()), 2);
}

// Records arrive many times a second; the date and time of day are formatted once per second
// and thread, only the microseconds every time.
struct SecondCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::int64_t day = 0;
  char text[19] = {};
};
thread_local SecondCache tl_second;

void append_hex(std::string& out, unsigned value) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[value % 16];
    value /= 16;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// What colouring its level adds to a line.
std::size_t color_bytes(Level level) { return kLevelColor[static_cast<int>(level)].size() + kColorReset.size(); }

// Writes the console form of a line at `out`, which has room for it (the line and
// color_bytes()): the level in its colour. Returns where it ends.
char* put_colored(char* out, std::string_view line, std::size_t level_at, Level level) {
  // Both parts are taken first: a line too short to hold a level throws before a byte is written.
  const std::string_view head = line.substr(0, level_at);
  const std::string_view body = line.substr(level_at + kLevelText[0].size());
  auto put = [&](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(head);
  put(kLevelColor[static_cast<int>(level)]);
  put(kLevelText[static_cast<int>(level)]);
  put(kColorReset);
  put(body);
  return out;
}

// Appends the console form of a line.
void append_colored(std::string& colored, std::string_view line, std::size_t level_at, Level level) {
  const std::size_t at = colored.size();
  colored.resize(at + line.size() + color_bytes(level));
  put_colored(colored.data() + at, line, level_at, level);
}

// Appends the start of a record, "<timestamp> <LEVEL> <target>: ", to `out`; returns the day
// of the time and sets where the level and the body start.
std::int64_t append_head(std::string& out, const Clock& clock, Level level, std::string_view target,
                         std::size_t* level_at, std::size_t* body_at) {
  const std::int64_t day = append_timestamp(out, now(clock));
  out += ' ';
  *level_at = out.size();
  out += kLevelText[static_cast<int>(level)];
  out += ' ';
  *body_at = out.size();
  out += target;
  out += ": ";
  return day;
}

}  // namespace

// ---- times and names ----

std::int64_t day_of(std::chrono::system_clock::time_point tp) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
  return floor_div(us, std::int64_t{86'400'000'000});
}

std::int64_t put_timestamp(char* out, std::chrono::system_clock::time_point tp) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
  // Times before 1970 only come from a test's clock; they take the slow, exact road.
  const std::int64_t second = us >= 0 ? us / 1'000'000 : floor_div(us, 1'000'000);
  SecondCache& cache = tl_second;
  if (cache.second != second) {
    const std::int64_t day = floor_div(second, 86'400);
    const auto of_day = static_cast<std::uint64_t>(second - day * 86'400);
    put_date(cache.text, day);
    cache.text[10] = 'T';
    put_digits(cache.text + 11, of_day / 3600, 2);
    cache.text[13] = ':';
    put_digits(cache.text + 14, of_day / 60 % 60, 2);
    cache.text[16] = ':';
    put_digits(cache.text + 17, of_day % 60, 2);
    cache.second = second;
    cache.day = day;
  }
  std::memcpy(out, cache.text, sizeof cache.text);
  out[19] = '.';
  put_micros(out + 20, static_cast<std::uint32_t>(us - second * 1'000'000));
  out[26] = 'Z';
  return cache.day;
}

std::int64_t append_timestamp(std::string& out, std::chrono::system_clock::time_point tp) {
  char text[kTimestampSize];
  const std::int64_t day = put_timestamp(text, tp);
  out.append(text, sizeof text);
  return day;
}

std::string day_file_name(const std::string& prefix, std::int64_t day) {
  std::string name = prefix + ".YYYY-MM-DD";
  put_date(name.data() + prefix.size() + 1, day);
  return name;
}

std::string display(const std::filesystem::path& path) { return path_to_utf8(path); }

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (ch < 0x20 || ch == 0x7f) {
      out += "\\u{";
      append_hex(out, ch);
      out += '}';
    } else if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control character, U+0080..U+009F, encoded in two bytes.
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(text[i + 1]));
      out += '}';
      ++i;
    } else {
      out += static_cast<char>(ch);
    }
  }
}

// ---- buffers ----

void give_back(std::string& buffer) { std::string().swap(buffer); }

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kLineBufferMax) give_back(buffer);
}

void LineRun::release_if_large() {
  if (text.capacity() > kRunBufferMax) give_back(text);
  if (ends.capacity() * sizeof(std::size_t) > kRunBufferMax) std::vector<std::size_t>().swap(ends);
}

// ---- redaction ----

void add_secret(Secrets& secrets, std::string_view secret) {
  secrets.emplace_back(secret);
  // A debug field carries the text escaped; a secret with a quote or a control character
  // must be caught in that form too.
  std::string escaped;
  append_escaped(escaped, secret);
  if (escaped != secret) secrets.push_back(std::move(escaped));
  // Longest first, so that a secret inside another one cannot leave a piece of the longer.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
}

void redact(std::string& line, std::size_t from, const Secrets& secrets) {
  for (const std::string& secret : secrets) {
    for (auto at = line.find(secret, from); at != std::string::npos; at = line.find(secret, at + kRedacted.size())) {
      line.replace(at, secret.size(), kRedacted);
    }
  }
}

// Secrets are long, so a search that skips ahead by up to their length (glibc's memmem, or
// Boyer-Moore-Horspool elsewhere) is much quicker than looking at every place their first
// letter occurs.
bool contains_secret(std::string_view text, const Secrets& secrets) {
  for (const std::string& secret : secrets) {
#if defined(__GLIBC__)
    if (::memmem(text.data(), text.size(), secret.data(), secret.size()) != nullptr) return true;
#else
    const std::boyer_moore_horspool_searcher searcher(secret.begin(), secret.end());
    if (std::search(text.begin(), text.end(), searcher) != text.end()) return true;
#endif
  }
  return false;
}

void redact_lines(LineRun& run, const Secrets& secrets) {
  std::string text;
  std::size_t begin = 0;
  for (std::size_t& end : run.ends) {
    std::string line = run.text.substr(begin, end - begin - 1);  // without its line end
    redact(line, kBodyAt, secrets);
    begin = end;
    text += line;
    text += '\n';
    end = text.size();
  }
  run.text.swap(text);
}

// ---- records ----

std::int64_t record(std::string& line, const Clock& clock, Level level, std::string_view target,
                    std::string_view message, std::initializer_list<Field> fields, const Secrets* secrets) {
  line.clear();
  std::size_t level_at = 0, body_at = 0;
  const std::int64_t day = append_head(line, clock, level, target, &level_at, &body_at);
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  if (secrets) redact(line, body_at, *secrets);
  line += '\n';
  return day;
}

void colored_record(std::string& colored, std::string_view line, Level level) {
  colored.clear();
  append_colored(colored, line, kLevelAt, level);
}

namespace {

// Makes `text` `size` bytes long for writing over. Bytes it holds already (a buffer back from a
// writer thread keeps its old text) are not cleared first: every one of them is written over.
void size_for_writing(std::string& text, std::size_t size) {
  if (text.size() > size) {
    text.resize(size);
  } else if (text.size() < size) {
    if (text.capacity() < size) {
      text.clear();
      text.reserve(size);
    }
    text.resize(size);
  }
}

}  // namespace

void run(LineRun& formatted, std::vector<Level>& levels, std::string_view target, std::span<const Line> lines,
         std::span<const bool, kLevels> allowed, const Clock& clock, const Secrets* secrets) {
  formatted.ends.clear();
  formatted.days.clear();
  levels.clear();
  // What follows the timestamp, per level: " INFO supervisor: ".
  std::string heads[kLevels];
  for (std::size_t level = 0; level < kLevels; ++level) {
    if (allowed[level]) heads[level].append(" ").append(kLevelText[level]).append(" ").append(target).append(": ");
  }
  // The run's size is known before its first byte: the buffer is sized once and each line is
  // written straight into it.
  std::size_t bytes = 0;
  for (const Line& l : lines) {
    const auto level = static_cast<std::size_t>(l.level);
    if (allowed[level]) bytes += kTimestampSize + heads[level].size() + l.message.size() + 1;
  }
  std::string& out = formatted.text;
  size_for_writing(out, bytes);
  if (bytes == 0) return;
  char* const base = out.data();
  char* at = base;
  for (const Line& l : lines) {
    const auto level = static_cast<std::size_t>(l.level);
    if (!allowed[level]) continue;
    const std::int64_t day = put_timestamp(at, now(clock));
    at += kTimestampSize;
    std::memcpy(at, heads[level].data(), heads[level].size());
    at += heads[level].size();
    if (!l.message.empty()) std::memcpy(at, l.message.data(), l.message.size());
    at += l.message.size();
    *at++ = '\n';
    formatted.end_line(static_cast<std::size_t>(at - base), day);
    levels.push_back(l.level);
  }
  if (secrets && contains_secret(formatted.text, *secrets)) redact_lines(formatted, *secrets);
}

void colored_run(LineRun& colored, const LineRun& formatted, std::span<const Level> levels) {
  colored.ends.clear();
  colored.days.clear();
  std::size_t bytes = formatted.text.size();
  for (const Level level : levels) bytes += color_bytes(level);
  size_for_writing(colored.text, bytes);
  char* const base = colored.text.data();
  char* at = base;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string_view line = std::string_view(formatted.text).substr(begin, formatted.ends[i] - begin);
    at = put_colored(at, line, kLevelAt, levels[i]);
    colored.end_line(static_cast<std::size_t>(at - base), 0);
    begin = formatted.ends[i];
  }
}

}  // namespace format

// ---- fields ----

Field field(std::string_view name, std::string_view value) { return Field{std::string(name), std::string(value)}; }

Field field(std::string_view name, const std::filesystem::path& value) {
  return Field{std::string(name), format::display(value)};
}

Field debug_field(std::string_view name, std::string_view text) {
  std::string value;
  value.reserve(text.size() + 2);
  value += '"';
  format::append_escaped(value, text);
  value += '"';
  return Field{std::string(name), std::move(value)};
}

Field debug_field(std::string_view name, std::optional<std::int64_t> number) {
  return Field{std::string(name), text::some_or_none(number)};
}

}  // namespace nestora::logging
