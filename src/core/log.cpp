// The process-wide logger. A record is formatted once on the calling thread, written to the
// console right away and handed to the file writer thread as text; the caller never waits for
// the disk.
#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace nestora::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kColorReset = "\x1b[0m";
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::uint8_t kNothingEnabled = 5;  // above every level
constexpr auto kFlushWait = std::chrono::seconds(5);
// A batch buffer up to this size is kept for the next batch; a larger one (after a burst) is
// given back so an idle logger stays small.
constexpr std::size_t kSpareBufferMax = 1 << 20;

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

// Writes "YYYY-MM-DD" of a day counted from 1970-01-01 into out[0..10).
void put_date(char* out, std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  put_digits(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<unsigned>(ymd.day()), 2);
}

std::int64_t day_of(std::chrono::system_clock::time_point tp) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
  return floor_div(us, std::int64_t{86'400'000'000});
}

// Records arrive many times a second; the date and time of day are formatted once per second
// and thread, only the microseconds every time.
struct SecondCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::int64_t day = 0;
  char text[19] = {};
};
thread_local SecondCache tl_second;

// Appends "2025-03-07T10:15:02.123456Z"; returns the UTC day of the time.
std::int64_t append_timestamp(std::string& out, std::chrono::system_clock::time_point tp) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
  const std::int64_t second = floor_div(us, 1'000'000);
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
  char fraction[8];
  fraction[0] = '.';
  put_digits(fraction + 1, static_cast<std::uint64_t>(us - second * 1'000'000), 6);
  fraction[7] = 'Z';
  out.append(cache.text, sizeof cache.text);
  out.append(fraction, sizeof fraction);
  return cache.day;
}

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

// The inside of a quoted debug text: quotes, backslashes and control characters escaped.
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

// UTF-8 on every platform, where path::string() would use the Windows code page.
std::string display(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<Level> parse_level(std::string_view text) {
  constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}};
  for (const auto& [name, level] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

// ---- the file writer ----

class FileWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> open(const fs::path& dir, std::string prefix,
                                                  std::size_t max_lines, std::int64_t day,
                                                  std::function<void()> before_write,
                                                  std::atomic<std::uint64_t>* dropped) {
    std::unique_ptr<FileWriter> writer(
        new FileWriter(dir, std::move(prefix), max_lines, std::move(before_write), dropped));
    if (auto opened = writer->open_day(day); !opened) return opened.error();
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
    return writer;
  }

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { stop(); }

  // Never blocks on the disk: a full queue drops the line.
  void push(std::int64_t day, std::string_view line) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (queued_lines_ >= max_lines_) {
        dropped_->fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (queue_.empty() || queue_.back().day != day) {
        queue_.push_back(Segment{day, std::move(spare_)});
        spare_ = std::string();
      }
      queue_.back().data.append(line);
      ++queued_lines_;
      ++accepted_;
      wake = idle_;
      idle_ = false;
    }
    if (wake) wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = accepted_;
    written_cv_.wait_for(lock, kFlushWait, [&] { return written_ >= target || finished_; });
  }

  // Writes everything queued, then ends the thread.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  // Lines of one UTC day, in the order they were queued.
  struct Segment {
    std::int64_t day;
    std::string data;
  };

  FileWriter(fs::path dir, std::string prefix, std::size_t max_lines, std::function<void()> before_write,
             std::atomic<std::uint64_t>* dropped)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), max_lines_(max_lines),
        before_write_(std::move(before_write)), dropped_(dropped) {}

  Result<void> open_day(std::int64_t day) {
    if (file_.is_open()) file_.close();
    file_.clear();
    std::string name = prefix_ + ".YYYY-MM-DD";
    put_date(name.data() + prefix_.size() + 1, day);
    const fs::path path = dir_ / name;
    errno = 0;
    file_.open(path, std::ios::binary | std::ios::app);
    if (!file_.is_open()) {
      file_day_ = std::numeric_limits<std::int64_t>::min();
      const int err = errno;
      return Error{"open log file " + display(path) + ": " + (err != 0 ? std::strerror(err) : "cannot open")};
    }
    file_day_ = day;
    return ok();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        idle_ = true;
        wake_.wait(lock);
        idle_ = false;
      }
      if (queue_.empty()) break;  // stopping, and everything is written
      if (before_write_) {
        lock.unlock();
        before_write_();
        lock.lock();
      }
      std::vector<Segment> batch;
      batch.swap(queue_);
      const std::size_t lines = queued_lines_;
      queued_lines_ = 0;
      lock.unlock();

      for (Segment& segment : batch) {
        // A day whose file cannot be opened loses its lines; the next record tries again.
        if (segment.day != file_day_ && !open_day(segment.day)) continue;
        file_.write(segment.data.data(), static_cast<std::streamsize>(segment.data.size()));
      }
      file_.flush();
      file_.clear();  // a failed write (disk full) must not silence the file for good
      std::string reuse = std::move(batch.front().data);
      reuse.clear();
      if (reuse.capacity() > kSpareBufferMax) reuse = std::string();
      batch.clear();

      lock.lock();
      if (reuse.capacity() > spare_.capacity()) spare_.swap(reuse);
      written_ += lines;
      written_cv_.notify_all();
    }
    finished_ = true;
    written_cv_.notify_all();
  }

  const fs::path dir_;
  const std::string prefix_;
  const std::size_t max_lines_;
  const std::function<void()> before_write_;
  std::atomic<std::uint64_t>* const dropped_;

  // Touched only by the writer thread once it runs.
  std::ofstream file_;
  std::int64_t file_day_ = std::numeric_limits<std::int64_t>::min();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::vector<Segment> queue_;  // grows with use: an idle logger holds no slots
  std::string spare_;
  std::size_t queued_lines_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  bool idle_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// ---- the installed logger ----

// What one install set up; replaced as a whole, never changed.
struct Sink {
  Filter filter;
  bool color = true;
  std::FILE* console = nullptr;
  Clock clock;
  std::shared_ptr<FileWriter> file;
};

using Secrets = std::vector<std::string>;

struct Registry {
  std::mutex install_mu;  // one install or shutdown at a time
  std::mutex mu;          // guards the two pointers below
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Secrets> secrets;
  // Copies of the filter's levels so that most records are judged without a lock.
  std::atomic<std::uint8_t> min_level{kNothingEnabled};
  std::atomic<std::uint8_t> default_level{kNothingEnabled};
  std::atomic<bool> per_target{false};
  std::atomic<bool> has_secrets{false};
  std::atomic<std::uint64_t> dropped{0};
};

// Never destroyed: threads that still log while the process exits find it in place.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// Lines still queued at exit reach the file even when nobody called shutdown().
struct FlushAtExit {
  FlushAtExit() = default;
  FlushAtExit(const FlushAtExit&) = delete;
  FlushAtExit& operator=(const FlushAtExit&) = delete;
  ~FlushAtExit() { shutdown(); }
} flush_at_exit;

void publish(Registry& r, std::shared_ptr<const Sink> sink) {
  const Filter& filter = sink->filter;
  auto min_level = static_cast<std::uint8_t>(filter.default_level);
  for (const auto& entry : filter.targets) {
    min_level = std::min(min_level, static_cast<std::uint8_t>(entry.second));
  }
  r.default_level.store(static_cast<std::uint8_t>(filter.default_level), std::memory_order_relaxed);
  r.per_target.store(!filter.targets.empty(), std::memory_order_relaxed);
  r.min_level.store(min_level, std::memory_order_relaxed);
  r.sink = std::move(sink);
}

void redact(std::string& line, std::size_t from, const Secrets& secrets) {
  for (const std::string& secret : secrets) {
    for (auto at = line.find(secret, from); at != std::string::npos; at = line.find(secret, at + kRedacted.size())) {
      line.replace(at, secret.size(), kRedacted);
    }
  }
}

void write_console(std::FILE* console, bool color, const std::string& line, std::size_t level_at, Level level) {
  if (!color) {
    std::fwrite(line.data(), 1, line.size(), console);
  } else {
    thread_local std::string colored;
    colored.assign(line, 0, level_at);
    colored += kLevelColor[static_cast<int>(level)];
    colored += kLevelText[static_cast<int>(level)];
    colored += kColorReset;
    colored.append(line, level_at + kLevelText[0].size());
    // One call per line: stdio locks the stream for it, so lines of threads never mix.
    std::fwrite(colored.data(), 1, colored.size(), console);
  }
  std::fflush(console);
}

}  // namespace

// ---- fields ----

Field field(std::string_view name, std::string_view value) { return Field{std::string(name), std::string(value)}; }

Field field(std::string_view name, const std::filesystem::path& value) { return Field{std::string(name), display(value)}; }

Field debug_field(std::string_view name, std::string_view text) {
  std::string value;
  value.reserve(text.size() + 2);
  value += '"';
  append_escaped(value, text);
  value += '"';
  return Field{std::string(name), std::move(value)};
}

Field debug_field(std::string_view name, std::optional<std::int64_t> number) {
  return Field{std::string(name), number ? "Some(" + std::to_string(*number) + ")" : std::string("None")};
}

// ---- filter ----

bool Filter::allows(Level level, std::string_view target) const {
  for (const auto& [name, min_level] : targets) {
    if (name == target) return level >= min_level;
  }
  return level >= default_level;
}

std::optional<Filter> parse_filter(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        auto same = std::find_if(filter.targets.begin(), filter.targets.end(),
                                 [&](const auto& entry) { return entry.first == target; });
        if (same != filter.targets.end()) {
          same->second = *level;
        } else {
          filter.targets.emplace_back(std::string(target), *level);
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

// ---- records ----

bool enabled(Level level, std::string_view target) {
  Registry& r = registry();
  const auto value = static_cast<std::uint8_t>(level);
  if (value < r.min_level.load(std::memory_order_relaxed)) return false;
  if (!r.per_target.load(std::memory_order_relaxed)) {
    return value >= r.default_level.load(std::memory_order_relaxed);
  }
  std::lock_guard lock(r.mu);
  return r.sink && r.sink->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Registry& r = registry();
  if (static_cast<std::uint8_t>(level) < r.min_level.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Secrets> secrets;
  {
    std::lock_guard lock(r.mu);
    sink = r.sink;
    if (r.has_secrets.load(std::memory_order_relaxed)) secrets = r.secrets;
  }
  if (!sink || !sink->filter.allows(level, target)) return;

  // Logging must never take its caller down: a failure here loses the record, nothing else.
  try {
    thread_local std::string line;
    line.clear();
    const auto now = sink->clock ? sink->clock() : std::chrono::system_clock::now();
    const std::int64_t day = append_timestamp(line, now);
    line += ' ';
    const std::size_t level_at = line.size();
    line += kLevelText[static_cast<int>(level)];
    line += ' ';
    const std::size_t body_at = line.size();
    line += target;
    line += ": ";
    line += message;
    for (const Field& f : fields) {
      line += ' ';
      line += f.name;
      line += '=';
      line += f.value;
    }
    if (secrets) redact(line, body_at, *secrets);
    line += '\n';

    if (sink->console != nullptr) write_console(sink->console, sink->color, line, level_at, level);
    if (sink->file) sink->file->push(day, line);
  } catch (...) {
  }
}

void register_secret(std::string_view secret) {
  if (secret.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto next = r.secrets ? std::make_shared<Secrets>(*r.secrets) : std::make_shared<Secrets>();
  next->emplace_back(secret);
  // A debug field carries the text escaped; a secret with a quote or a control character
  // must be caught in that form too.
  std::string escaped;
  append_escaped(escaped, secret);
  if (escaped != secret) next->push_back(std::move(escaped));
  // Longest first, so that a secret inside another one cannot leave a piece of the longer.
  std::sort(next->begin(), next->end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  next->erase(std::unique(next->begin(), next->end()), next->end());
  r.secrets = std::move(next);
  r.has_secrets.store(true, std::memory_order_relaxed);
}

// ---- installing ----

Result<void> install(Options options) {
  Registry& r = registry();
  std::lock_guard install_lock(r.install_mu);
  auto sink = std::make_shared<Sink>();
  sink->filter = std::move(options.filter);
  sink->color = options.color;
  sink->console = options.console;
  sink->clock = std::move(options.clock);
  if (options.log_dir) {
    const auto now = sink->clock ? sink->clock() : std::chrono::system_clock::now();
    auto writer = FileWriter::open(*options.log_dir, std::move(options.file_prefix), options.queue_lines,
                                   day_of(now), std::move(options.before_write), &r.dropped);
    if (!writer) return writer.error();
    sink->file = std::move(*writer);
  }
  r.dropped.store(0, std::memory_order_relaxed);
  std::shared_ptr<const Sink> old;
  {
    std::lock_guard lock(r.mu);
    old = r.sink;
    publish(r, std::move(sink));
  }
  if (old && old->file) old->file->stop();
  return ok();
}

Result<void> setup(const Config& config, const Paths& paths, std::FILE* console) {
  Options options;
  if (const char* directives = std::getenv(config.log_filter_env.c_str())) {
    if (auto filter = parse_filter(directives)) options.filter = std::move(*filter);
  }
  const char* no_color = std::getenv("NO_COLOR");
  options.color = no_color == nullptr || *no_color == '\0';
  options.file_prefix = config.log_file_prefix;
  options.queue_lines = config.log_queue_lines;
  options.console = console;
  if (auto dir = paths.data_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (fs::is_directory(*dir, ec)) options.log_dir = std::move(*dir);
  }
  const std::optional<fs::path> log_dir = options.log_dir;
  if (auto installed = install(std::move(options)); !installed) return installed;
  if (log_dir) info("logging to file", {field("log_dir", *log_dir)});
  return ok();
}

void flush() {
  Registry& r = registry();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(r.mu);
    sink = r.sink;
  }
  if (sink && sink->file) sink->file->flush();
}

void shutdown() {
  Registry& r = registry();
  std::lock_guard install_lock(r.install_mu);
  std::shared_ptr<const Sink> old;
  {
    std::lock_guard lock(r.mu);
    if (!r.sink || !r.sink->file) return;
    old = r.sink;
    auto console_only = std::make_shared<Sink>(*old);
    console_only->file.reset();
    publish(r, std::move(console_only));
  }
  old->file->stop();
}

std::uint64_t dropped_lines() { return registry().dropped.load(std::memory_order_relaxed); }

}  // namespace nestora::logging
