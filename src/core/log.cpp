// The process-wide logger. A record is formatted once on the calling thread (core/log_format.h)
// and handed as text to two writer threads (core/log_queue.h), one for the console and one for
// the file; the caller never waits for either. This file keeps what is installed and the calls
// that reach it.
#include "core/log.h"

#include "core/log_format.h"
#include "core/log_queue.h"
#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>

namespace nestora::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kNothingEnabled = 5;  // above every level
// The console gets a small queue of its own: a terminal drains quickly, and one that never
// does (a pipe nobody reads) must not hold much. A quarter of it, 1 MiB, is what gathers
// before its writer is woken for a run of relayed lines, as for the file.
constexpr std::size_t kConsoleQueueBytes = 4 << 20;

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

// ---- the installed logger ----

// What one install set up: the filter, the console's colour, the clock and the two writers.
// Replaced as a whole, never changed.
struct Installation {
  Filter filter;
  bool color = true;
  Clock clock;
  std::chrono::milliseconds flush_wait{0};
  std::shared_ptr<QueueWriter> console;
  std::shared_ptr<QueueWriter> file;
};

using format::Secrets;

struct Registry {
  std::mutex install_mu;  // one install or shutdown at a time
  std::mutex mu;          // guards the two pointers below
  std::shared_ptr<const Installation> installed;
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

void publish(Registry& r, std::shared_ptr<const Installation> installation) {
  const Filter& filter = installation->filter;
  auto min_level = static_cast<std::uint8_t>(filter.default_level);
  for (const auto& entry : filter.targets) {
    min_level = std::min(min_level, static_cast<std::uint8_t>(entry.second));
  }
  r.default_level.store(static_cast<std::uint8_t>(filter.default_level), std::memory_order_relaxed);
  r.per_target.store(!filter.targets.empty(), std::memory_order_relaxed);
  r.min_level.store(min_level, std::memory_order_relaxed);
  r.installed = std::move(installation);
}

}  // namespace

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
  return r.installed && r.installed->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Registry& r = registry();
  if (static_cast<std::uint8_t>(level) < r.min_level.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const Installation> installed;
  std::shared_ptr<const Secrets> secrets;
  {
    std::lock_guard lock(r.mu);
    installed = r.installed;
    if (r.has_secrets.load(std::memory_order_relaxed)) secrets = r.secrets;
  }
  if (!installed || !installed->filter.allows(level, target)) return;

  // Logging must never take its caller down: a failure here loses the record, nothing else.
  try {
    thread_local std::string line;
    const std::int64_t day = format::record(line, installed->clock, level, target, message, fields, secrets.get());
    if (installed->console && installed->color) {
      thread_local std::string colored;
      format::colored_record(colored, line, level);
      installed->console->push(0, colored);
      format::release_if_large(colored);
    } else if (installed->console) {
      installed->console->push(0, line);
    }
    if (installed->file) installed->file->push(day, line);
    format::release_if_large(line);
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
  std::shared_ptr<const Installation> installed;
  std::shared_ptr<const Secrets> secrets;
  {
    std::lock_guard lock(r.mu);
    installed = r.installed;
    if (r.has_secrets.load(std::memory_order_relaxed)) secrets = r.secrets;
  }
  if (!installed) return;
  bool allowed[format::kLevels];
  for (std::size_t level = 0; level < std::size(allowed); ++level) {
    allowed[level] = installed->filter.allows(static_cast<Level>(level), target);
  }

  try {
    // Formatted as write() formats each record, one after another in one buffer per output.
    thread_local format::LineRun formatted, colored;
    thread_local std::vector<Level> levels;
    format::run(formatted, levels, target, lines, allowed, installed->clock, secrets.get());
    if (levels.empty()) return;
    const bool in_color = installed->console && installed->color;
    if (in_color) format::colored_run(colored, formatted, levels);
    // Each output takes its own buffer whole where it can; an uncoloured console shares the
    // file's, so it copies.
    if (installed->console) {
      if (in_color) {
        installed->console->push_taking(colored);
      } else {
        installed->console->push(formatted);
      }
    }
    if (installed->file) installed->file->push_taking(formatted);
    formatted.release_if_large();
    colored.release_if_large();
  } catch (...) {
  }
}

void register_secret(std::string_view secret) {
  if (secret.size() < format::kMinSecretLength) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto next = r.secrets ? std::make_shared<Secrets>(*r.secrets) : std::make_shared<Secrets>();
  format::add_secret(*next, secret);
  r.secrets = std::move(next);
  r.has_secrets.store(true, std::memory_order_relaxed);
}

// ---- installing ----

namespace {

void stop_writers(const Installation& installation) {
  const auto deadline = std::chrono::steady_clock::now() + installation.flush_wait;
  if (installation.file) installation.file->stop(deadline);
  if (installation.console) installation.console->stop(deadline);
}

Result<void> install_with(Options options) {
  Registry& r = registry();
  std::lock_guard install_lock(r.install_mu);
  auto installation = std::make_shared<Installation>();
  installation->filter = std::move(options.filter);
  installation->color = options.color;
  installation->clock = std::move(options.clock);
  installation->flush_wait = options.flush_wait;
  ConsoleWriter write_console = options.files.write_console;
  if (options.log_dir) {
    const auto now = format::now(installation->clock);
    auto output =
        std::make_unique<FileOutput>(*options.log_dir, std::move(options.file_prefix), std::move(options.files));
    if (auto opened = output->open_day(format::day_of(now)); !opened) return opened;
    installation->file =
        std::make_shared<QueueWriter>(std::move(output), QueueLimits{options.queue_lines, options.queue_bytes},
                                      std::move(options.before_write), &r.dropped);
  }
  if (options.console != nullptr) {
    installation->console = std::make_shared<QueueWriter>(
        std::make_unique<ConsoleOutput>(options.console, std::move(write_console)),
        QueueLimits{options.queue_lines, std::min(options.queue_bytes, kConsoleQueueBytes)}, nullptr, nullptr);
  }
  r.dropped.store(0, std::memory_order_relaxed);
  std::shared_ptr<const Installation> old;
  {
    std::lock_guard lock(r.mu);
    old = r.installed;
    publish(r, std::move(installation));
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
         {field("path", *log_dir / format::day_file_name(config.log_file_prefix,
                                                         format::day_of(std::chrono::system_clock::now())))});
    return ok();
  }
  if (log_dir) info("logging to file", {field("log_dir", *log_dir)});
  return ok();
}

void flush() {
  Registry& r = registry();
  std::shared_ptr<const Installation> installed;
  {
    std::lock_guard lock(r.mu);
    installed = r.installed;
  }
  if (!installed) return;
  const auto deadline = std::chrono::steady_clock::now() + installed->flush_wait;
  if (installed->file) installed->file->flush(deadline);
  if (installed->console) installed->console->flush(deadline);
}

void shutdown() {
  Registry& r = registry();
  std::lock_guard install_lock(r.install_mu);
  std::shared_ptr<const Installation> old;
  {
    std::lock_guard lock(r.mu);
    if (!r.installed) return;
    old = r.installed;
    if (old->file) {
      auto console_only = std::make_shared<Installation>(*old);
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
