// The process-wide logger. A record is formatted once on the calling thread and handed as text
// to two writer threads, one for the console and one for the file; the caller never waits for
// either.
#include "core/log.h"

#include "core/text.h"
#include "core/utf8_path.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>

namespace nestora::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kColorReset = "\x1b[0m";
constexpr std::string_view kRedacted = "[redacted]";
// Where a record's level and body start: after "2025-03-07T10:15:02.123456Z " and "LEVEL ".
constexpr std::size_t kLevelAt = 28;
constexpr std::size_t kBodyAt = kLevelAt + 6;
constexpr std::uint8_t kNothingEnabled = 5;  // above every level
// A few batch buffers up to this size are kept for the next batches; a larger one (after a
// burst) is given back so an idle logger stays small.
constexpr std::size_t kSpareBufferMax = 1 << 20;
constexpr std::size_t kSpares = 2;
constexpr std::size_t kLineBufferMax = 64 << 10;
// The console gets a small queue of its own: a terminal drains quickly, and one that never
// does (a pipe nobody reads) must not hold much.
constexpr std::size_t kConsoleQueueBytes = 1 << 20;
// A writer thread is not woken for every relayed line: lines gather until this much is queued
// (or a quarter of the queue's bound, when that is less), or the first of them has waited
// kGather, so a burst of lines costs a few wake-ups, and a single line still reaches its
// output soon. A record of its own (write()) is written at once: the shell's records are
// few, and one on the console must not fall behind what the program prints there itself.
constexpr std::size_t kWakeBytes = 256 << 10;
constexpr auto kGather = std::chrono::milliseconds(4);
// Shorter texts are too likely to occur in ordinary records (a token "1" would rewrite every
// "attempt=1"); they are not redacted, and must never be logged in the first place.
constexpr std::size_t kMinSecretLength = 16;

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

// UTF-8 on every platform, and never an exception for a name no text can hold.
std::string display(const fs::path& path) { return path_to_utf8(path); }

std::optional<Level> parse_level(std::string_view text) {
  constexpr std::pair<std::string_view, Level> kNames[] = {{"trace", Level::Trace},
                                                           {"debug", Level::Debug},
                                                           {"info", Level::Info},
                                                           {"warn", Level::Warn},
                                                           {"error", Level::Error}};
  for (const auto& [name, level] : kNames) {
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

// Frees a string's buffer. Assigning an empty string would not: the library keeps the old
// buffer for the short text.
void give_back(std::string& buffer) { std::string().swap(buffer); }

// ---- the writers ----

// Where a writer thread puts its text. Called on that thread only.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::int64_t day, std::string_view text) = 0;
  // After a burst: hand memory the allocator keeps back to the system.
  virtual void release_memory() {}
};

class ConsoleOutput final : public Output {
 public:
  ConsoleOutput(std::FILE* console, ConsoleWriter writer) : console_(console), writer_(std::move(writer)) {}
  void write(std::int64_t, std::string_view text) override {
    if (writer_) {
      writer_(console_, text);
      return;
    }
    std::fwrite(text.data(), 1, text.size(), console_);
    std::fflush(console_);
  }

 private:
  std::FILE* const console_;
  const ConsoleWriter writer_;
};

std::string day_file_name(const std::string& prefix, std::int64_t day) {
  std::string name = prefix + ".YYYY-MM-DD";
  put_date(name.data() + prefix.size() + 1, day);
  return name;
}

// The daily files: the first text of a new UTC day opens that day's file.
class FileOutput final : public Output {
 public:
  FileOutput(fs::path dir, std::string prefix, FileSystem files)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), files_(std::move(files)) {}

  // The error keeps the kind of the file system's error.
  Result<void> open_day(std::int64_t day) {
    file_.reset();
    file_day_ = std::numeric_limits<std::int64_t>::min();
    const fs::path path = dir_ / day_file_name(prefix_, day);
    if (!files_.open_append) return Error{"open log file " + display(path) + ": no file system to open it with"};
    auto opened = files_.open_append(path);
    if (!opened) return wrap("open log file " + display(path), opened.error());
    file_ = std::move(*opened);
    file_day_ = day;
    // Texts for the user name the log by its plain prefix; it leads to the day's file. A
    // link that cannot be made costs nothing but that shortcut.
    if (files_.point_link) (void)files_.point_link(dir_ / prefix_, path);
    return ok();
  }

  void write(std::int64_t day, std::string_view text) override {
    // A day whose file cannot be opened loses its lines; the next batch tries again.
    if (day != file_day_ && !open_day(day)) return;
    // A failed write (disk full) loses this text only; the next one tries again.
    (void)file_->write(text);
  }

  void release_memory() override {
    if (files_.release_unused_memory) files_.release_unused_memory();
  }

 private:
  const fs::path dir_;
  const std::string prefix_;
  const FileSystem files_;
  std::unique_ptr<LogFile> file_;
  std::int64_t file_day_ = std::numeric_limits<std::int64_t>::min();
};

struct QueueLimits {
  std::size_t lines;
  std::size_t bytes;
};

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
  void end_line(std::int64_t day) {
    if (days.empty() || days.back().day != day) days.push_back(DayRun{ends.size(), day});
    ends.push_back(text.size());
  }
  void clear() {
    text.clear();
    ends.clear();
    days.clear();
  }
  // A thread that once relayed a burst does not keep room for it.
  void release_if_large() {
    if (text.capacity() > kSpareBufferMax) give_back(text);
    if (ends.capacity() * sizeof(std::size_t) > kSpareBufferMax) std::vector<std::size_t>().swap(ends);
  }
};

// Lines queued for one output and the thread that writes them there. A caller never waits
// for the output: a full queue drops the new line. The thread shares its state, so one that
// hangs in a write (a log device that stopped answering, a console nobody reads) can be
// left behind at exit.
class QueueWriter {
 public:
  QueueWriter(std::unique_ptr<Output> output, QueueLimits limits, std::function<void()> before_write,
              std::atomic<std::uint64_t>* dropped)
      : state_(std::make_shared<State>(std::move(output), limits, std::move(before_write), dropped)) {
    thread_ = std::thread([state = state_] { run(*state); });
  }
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;
  ~QueueWriter() { stop(std::chrono::steady_clock::now()); }

  void push(std::int64_t day, std::string_view line) {
    const std::size_t end = line.size();
    const DayRun run{0, day};
    push(line, std::span(&end, 1), std::span(&run, 1), true);
  }
  void push(const LineRun& lines) { push(lines.text, lines.ends, lines.days, false); }

  // Queues lines `text[ends[i-1], ends[i])` under one lock. Each line is judged on its own,
  // in order, as if pushed alone: one that does not fit is dropped, a later smaller one may
  // still fit. `prompt`: written without gathering more.
  void push(std::string_view text, std::span<const std::size_t> ends, std::span<const DayRun> days, bool prompt) {
    if (ends.empty()) return;
    State& s = *state_;
    std::uint64_t dropped = 0;
    bool wake = false;
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) return;
      const bool was_empty = s.queue.empty();
      const std::uint64_t before = s.accepted;
      queue_lines(s, text, ends, days, &dropped);
      if (prompt && s.accepted != before) s.prompt = true;
      wake = queued(s, was_empty);
    }
    if (dropped > 0 && s.dropped != nullptr) s.dropped->fetch_add(dropped, std::memory_order_relaxed);
    if (wake) s.wake.notify_one();
  }

  // Waits until every line accepted so far is written, or until `deadline`. A writer that
  // made no progress since an earlier wait ran out is not waited for again: exit takes the
  // bound once, not once per call.
  void flush(std::chrono::steady_clock::time_point deadline) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    const std::uint64_t target = s.accepted;
    if (s.written >= target) return;
    if (s.stuck_at == s.written) return;
    // Someone waits: what has gathered is written now.
    ++s.flushing;
    s.wake.notify_one();
    if (!s.written_cv.wait_until(lock, deadline, [&] { return s.written >= target || s.finished; })) {
      s.stuck_at = s.written;
    }
    --s.flushing;
  }

  // Writes what it can by `deadline`, then ends the thread; a thread still busy then is
  // left to end on its own, and the lines it had not taken yet are dropped.
  void stop(std::chrono::steady_clock::time_point deadline) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (!thread_.joinable()) return;
    s.stopping = true;
    s.wake.notify_one();
    const bool stuck = s.stuck_at == s.written && s.written < s.accepted;
    if (stuck || !s.written_cv.wait_until(lock, deadline, [&] { return s.finished; })) {
      s.abandoned = true;
      if (s.dropped != nullptr) s.dropped->fetch_add(s.queued_lines, std::memory_order_relaxed);
      s.queue.clear();
      s.queued_lines = 0;
      s.queued_bytes = 0;
      lock.unlock();
      thread_.detach();
      return;
    }
    lock.unlock();
    thread_.join();
  }

 private:
  // Lines of one UTC day, in the order they were queued.
  struct Segment {
    std::int64_t day;
    std::string data;
  };

  // How the writer thread waits, so that a caller wakes it only when that changes something.
  enum class Waiting : std::uint8_t {
    No,
    Idle,       // for a first line
    Gathering,  // for more lines, until enough(), or kGather after the first
  };

  struct State {
    State(std::unique_ptr<Output> o, QueueLimits l, std::function<void()> b, std::atomic<std::uint64_t>* d)
        : output(std::move(o)),
          limits(l),
          wake_lines(std::max<std::size_t>(1, l.lines / 4)),
          wake_bytes(std::max<std::size_t>(1, std::min(kWakeBytes, l.bytes / 4))),
          before_write(std::move(b)),
          dropped(d) {}
    const std::unique_ptr<Output> output;  // touched only by the writer thread
    const QueueLimits limits;
    const std::size_t wake_lines;
    const std::size_t wake_bytes;
    const std::function<void()> before_write;
    std::atomic<std::uint64_t>* const dropped;

    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable written_cv;
    std::vector<Segment> queue;  // grows with use: an idle logger holds no slots
    std::vector<std::string> spares;  // emptied buffers, at most kSpares
    std::size_t queued_lines = 0;
    std::size_t queued_bytes = 0;
    std::chrono::steady_clock::time_point first_queued;  // when the queue last stopped being empty
    std::uint64_t accepted = 0;
    std::uint64_t written = 0;
    std::uint64_t stuck_at = std::numeric_limits<std::uint64_t>::max();
    int flushing = 0;  // callers waiting in flush()
    bool prompt = false;  // the queue holds a record that is written without gathering
    Waiting waiting = Waiting::No;
    bool stopping = false;
    bool abandoned = false;
    bool finished = false;
  };

  static std::string take_spare(State& s) {
    if (s.spares.empty()) return std::string();
    std::string buffer = std::move(s.spares.back());
    s.spares.pop_back();
    return buffer;
  }

  static void append(State& s, std::int64_t day, std::string_view bytes) {
    if (s.queue.empty() || s.queue.back().day != day) s.queue.push_back(Segment{day, take_spare(s)});
    s.queue.back().data.append(bytes);
  }

  // Queues the lines that fit, one by one; counts the others in `*dropped`.
  static void queue_lines(State& s, std::string_view text, std::span<const std::size_t> ends,
                          std::span<const DayRun> days, std::uint64_t* dropped) {
    std::size_t begin = 0;     // of line i
    std::size_t pending = 0;   // accepted bytes from here on are not in the queue yet
    std::size_t next_run = 1;  // in `days`
    std::int64_t day = days.front().day;
    auto move_pending = [&](std::size_t upto) {
      if (upto > pending) append(s, day, text.substr(pending, upto - pending));
      pending = upto;
    };
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (next_run < days.size() && days[next_run].first == i) {
        move_pending(begin);
        day = days[next_run++].day;
      }
      const std::size_t size = ends[i] - begin;
      if (s.queued_lines >= s.limits.lines || size > s.limits.bytes - s.queued_bytes) {
        move_pending(begin);
        pending = ends[i];
        ++*dropped;
      } else {
        ++s.queued_lines;
        s.queued_bytes += size;
        ++s.accepted;
      }
      begin = ends[i];
    }
    move_pending(begin);
  }

  // After lines were queued: notes when the queue stopped being empty, and tells whether the
  // writer must be woken for them.
  static bool queued(State& s, bool was_empty) {
    if (s.queue.empty()) return false;
    if (was_empty) s.first_queued = std::chrono::steady_clock::now();
    if (s.waiting == Waiting::Idle || (s.waiting == Waiting::Gathering && (s.prompt || enough(s)))) {
      s.waiting = Waiting::No;
      return true;
    }
    return false;
  }

  // Enough has gathered to be written now.
  static bool enough(const State& s) { return s.queued_lines >= s.wake_lines || s.queued_bytes >= s.wake_bytes; }
  static bool hurry(const State& s) { return s.stopping || s.flushing > 0 || s.prompt || enough(s); }

  static void run(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      while (s.queue.empty() && !s.stopping) {
        s.waiting = Waiting::Idle;
        s.wake.wait(lock);
      }
      s.waiting = Waiting::No;
      if (s.queue.empty() || s.abandoned) break;  // stopping, and everything is written
      if (!hurry(s)) {
        s.waiting = Waiting::Gathering;
        s.wake.wait_until(lock, s.first_queued + kGather, [&] { return hurry(s); });
        s.waiting = Waiting::No;
        if (s.abandoned) break;
      }
      if (s.before_write) {
        lock.unlock();
        s.before_write();
        lock.lock();
        if (s.abandoned) break;
      }
      std::vector<Segment> batch;
      batch.swap(s.queue);
      s.prompt = false;
      const std::size_t lines = s.queued_lines;
      s.queued_lines = 0;
      s.queued_bytes = 0;
      lock.unlock();

      std::size_t batch_bytes = 0;
      for (Segment& segment : batch) {
        s.output->write(segment.day, segment.data);
        batch_bytes += segment.data.size();
      }
      // A burst must not stay resident: only a few small buffers are kept for the next lines.
      std::vector<std::string> reuse;
      for (Segment& segment : batch) {
        if (reuse.size() == kSpares) break;
        if (segment.data.capacity() > kSpareBufferMax) continue;
        segment.data.clear();
        reuse.push_back(std::move(segment.data));
      }
      batch = std::vector<Segment>();

      lock.lock();
      for (std::string& buffer : reuse) {
        if (s.spares.size() < kSpares) s.spares.push_back(std::move(buffer));
      }
      s.written += lines;
      s.written_cv.notify_all();
      if (s.abandoned) break;
      if (batch_bytes > kSpareBufferMax && s.queue.empty()) {
        lock.unlock();
        s.output->release_memory();
        lock.lock();
      }
    }
    s.finished = true;
    s.written_cv.notify_all();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---- the installed logger ----

// What one install set up; replaced as a whole, never changed.
struct Sink {
  Filter filter;
  bool color = true;
  Clock clock;
  std::chrono::milliseconds flush_wait{0};
  std::shared_ptr<QueueWriter> console;
  std::shared_ptr<QueueWriter> file;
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

// Whether any secret occurs in `text`. Secrets are long, so a search that skips ahead by
// up to their length is much quicker than looking at every place their first letter occurs.
bool contains_secret(std::string_view text, const Secrets& secrets) {
  for (const std::string& secret : secrets) {
    const std::boyer_moore_horspool_searcher searcher(secret.begin(), secret.end());
    if (std::search(text.begin(), text.end(), searcher) != text.end()) return true;
  }
  return false;
}

// Redacts each line of a run as write() redacts a record: in its body only.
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

// Appends the console form of a line: the level in its colour.
void append_colored(std::string& colored, std::string_view line, std::size_t level_at, Level level) {
  colored.append(line.substr(0, level_at));
  colored += kLevelColor[static_cast<int>(level)];
  colored += kLevelText[static_cast<int>(level)];
  colored += kColorReset;
  colored.append(line.substr(level_at + kLevelText[0].size()));
}

// Appends the start of a record, "<timestamp> <LEVEL> <target>: ", to `out`; returns the day
// of the time and sets where the level and the body start.
std::int64_t append_head(std::string& out, const Sink& sink, Level level, std::string_view target,
                         std::size_t* level_at, std::size_t* body_at) {
  const auto now = sink.clock ? sink.clock() : std::chrono::system_clock::now();
  const std::int64_t day = append_timestamp(out, now);
  out += ' ';
  *level_at = out.size();
  out += kLevelText[static_cast<int>(level)];
  out += ' ';
  *body_at = out.size();
  out += target;
  out += ": ";
  return day;
}

// A thread that once relayed a huge line does not keep a buffer of that size.
void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kLineBufferMax) give_back(buffer);
}

}  // namespace

// ---- fields ----

Field field(std::string_view name, std::string_view value) { return Field{std::string(name), std::string(value)}; }

Field field(std::string_view name, const std::filesystem::path& value) {
  return Field{std::string(name), display(value)};
}

Field debug_field(std::string_view name, std::string_view text) {
  std::string value;
  value.reserve(text.size() + 2);
  value += '"';
  append_escaped(value, text);
  value += '"';
  return Field{std::string(name), std::move(value)};
}

Field debug_field(std::string_view name, std::optional<std::int64_t> number) {
  return Field{std::string(name), text::some_or_none(number)};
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
    const std::string_view item = text::trim(directives.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        const std::string_view target = text::trim(item.substr(0, eq));
        const auto level = parse_level(text::trim(item.substr(eq + 1)));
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
    std::size_t level_at = 0, body_at = 0;
    const std::int64_t day = append_head(line, *sink, level, target, &level_at, &body_at);
    line += message;
    for (const Field& f : fields) {
      line += ' ';
      line += f.name;
      line += '=';
      line += f.value;
    }
    if (secrets) redact(line, body_at, *secrets);
    line += '\n';

    if (sink->console && sink->color) {
      thread_local std::string colored;
      colored.clear();
      append_colored(colored, line, level_at, level);
      sink->console->push(0, colored);
      release_if_large(colored);
    } else if (sink->console) {
      sink->console->push(0, line);
    }
    if (sink->file) sink->file->push(day, line);
    release_if_large(line);
  } catch (...) {
  }
}

void write_lines(std::string_view target, std::span<const Line> lines) {
  Registry& r = registry();
  const auto min_level = r.min_level.load(std::memory_order_relaxed);
  if (std::none_of(lines.begin(), lines.end(),
                   [&](const Line& l) { return static_cast<std::uint8_t>(l.level) >= min_level; })) {
    return;
  }
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const Secrets> secrets;
  {
    std::lock_guard lock(r.mu);
    sink = r.sink;
    if (r.has_secrets.load(std::memory_order_relaxed)) secrets = r.secrets;
  }
  if (!sink) return;
  bool allowed[std::size(kLevelText)];
  for (std::size_t level = 0; level < std::size(allowed); ++level) {
    allowed[level] = sink->filter.allows(static_cast<Level>(level), target);
  }

  try {
    // Formatted as write() formats each record, one after another in one buffer per output.
    thread_local LineRun formatted, colored;
    thread_local std::vector<Level> levels;
    formatted.clear();
    colored.clear();
    levels.clear();
    // What follows the timestamp, per level: " INFO supervisor: ".
    std::string heads[std::size(kLevelText)];
    // Room for all of it at once: a buffer that grows step by step copies itself over and over.
    std::size_t bytes = 0;
    for (const Line& l : lines) bytes += l.message.size();
    const std::size_t per_line = kBodyAt + target.size() + 3;
    formatted.text.reserve(bytes + lines.size() * per_line);
    for (const Line& l : lines) {
      if (!allowed[static_cast<int>(l.level)]) continue;
      std::string& head = heads[static_cast<int>(l.level)];
      if (head.empty()) {
        head.append(" ").append(kLevelText[static_cast<int>(l.level)]).append(" ").append(target).append(": ");
      }
      std::string& out = formatted.text;
      const auto now = sink->clock ? sink->clock() : std::chrono::system_clock::now();
      const std::int64_t day = append_timestamp(out, now);
      out += head;
      out += l.message;
      out += '\n';
      formatted.end_line(day);
      levels.push_back(l.level);
    }
    if (levels.empty()) return;
    if (secrets && contains_secret(formatted.text, *secrets)) redact_lines(formatted, *secrets);
    const bool in_color = sink->console && sink->color;
    if (in_color) {
      colored.text.reserve(formatted.text.size() + levels.size() * (kLevelColor[0].size() + kColorReset.size()));
      std::size_t begin = 0;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string_view line = std::string_view(formatted.text).substr(begin, formatted.ends[i] - begin);
        append_colored(colored.text, line, kLevelAt, levels[i]);
        colored.end_line(0);
        begin = formatted.ends[i];
      }
    }
    if (sink->console) sink->console->push(in_color ? colored : formatted);
    if (sink->file) sink->file->push(formatted);
    formatted.release_if_large();
    colored.release_if_large();
  } catch (...) {
  }
}

void register_secret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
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

namespace {

void stop_writers(const Sink& sink) {
  const auto deadline = std::chrono::steady_clock::now() + sink.flush_wait;
  if (sink.file) sink.file->stop(deadline);
  if (sink.console) sink.console->stop(deadline);
}

Result<void> install_with(Options options) {
  Registry& r = registry();
  std::lock_guard install_lock(r.install_mu);
  auto sink = std::make_shared<Sink>();
  sink->filter = std::move(options.filter);
  sink->color = options.color;
  sink->clock = std::move(options.clock);
  sink->flush_wait = options.flush_wait;
  ConsoleWriter write_console = options.files.write_console;
  if (options.log_dir) {
    const auto now = sink->clock ? sink->clock() : std::chrono::system_clock::now();
    auto output =
        std::make_unique<FileOutput>(*options.log_dir, std::move(options.file_prefix), std::move(options.files));
    if (auto opened = output->open_day(day_of(now)); !opened) return opened;
    sink->file = std::make_shared<QueueWriter>(std::move(output), QueueLimits{options.queue_lines, options.queue_bytes},
                                               std::move(options.before_write), &r.dropped);
  }
  if (options.console != nullptr) {
    sink->console = std::make_shared<QueueWriter>(
        std::make_unique<ConsoleOutput>(options.console, std::move(write_console)),
        QueueLimits{options.queue_lines, std::min(options.queue_bytes, kConsoleQueueBytes)}, nullptr, nullptr);
  }
  r.dropped.store(0, std::memory_order_relaxed);
  std::shared_ptr<const Sink> old;
  {
    std::lock_guard lock(r.mu);
    old = r.sink;
    publish(r, std::move(sink));
  }
  if (old) stop_writers(*old);
  return ok();
}

}  // namespace

Result<void> install(Options options) { return install_with(std::move(options)); }

Result<void> setup(const Config& config, const Paths& paths, FileSystem files, std::FILE* console) {
  Options options;
  options.files = std::move(files);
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
    const bool made = options.files.create_private_directories && options.files.create_private_directories(*dir);
    if (made && fs::is_directory(*dir, ec)) options.log_dir = std::move(*dir);
  }
  const std::optional<fs::path> log_dir = options.log_dir;
  Options console_only = options;
  console_only.log_dir.reset();
  if (auto installed = install_with(std::move(options)); !installed) {
    if (installed.error().kind != ErrorKind::NotRegularFile) return installed;
    // Something else sits where the day's file belongs (a fifo, a link, a folder). Writing
    // into it could block start-up or land elsewhere; the console still gets every record.
    if (auto fallback = install_with(std::move(console_only)); !fallback) return fallback;
    warn("log file is not a regular file, logging to the console only",
         {field("path", *log_dir / day_file_name(config.log_file_prefix, day_of(std::chrono::system_clock::now())))});
    return ok();
  }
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
  if (!sink) return;
  const auto deadline = std::chrono::steady_clock::now() + sink->flush_wait;
  if (sink->file) sink->file->flush(deadline);
  if (sink->console) sink->console->flush(deadline);
}

void shutdown() {
  Registry& r = registry();
  std::lock_guard install_lock(r.install_mu);
  std::shared_ptr<const Sink> old;
  {
    std::lock_guard lock(r.mu);
    if (!r.sink) return;
    old = r.sink;
    if (old->file) {
      auto console_only = std::make_shared<Sink>(*old);
      console_only->file.reset();
      publish(r, std::move(console_only));
    }
  }
  // One bound for both: the file first, then what the console still has queued.
  const auto deadline = std::chrono::steady_clock::now() + old->flush_wait;
  if (old->file) old->file->stop(deadline);
  if (old->console) old->console->flush(deadline);
}

std::uint64_t dropped_lines() { return registry().dropped.load(std::memory_order_relaxed); }

}  // namespace nestora::logging
