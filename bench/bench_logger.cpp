// The logger's file path against spdlog's async logger: the same 1,000,000 records of about
// 120 bytes each, console off, timed until every record is in the file. Also the resident
// memory an installed but idle logger costs with its 128,000-line bound, and what a burst of
// large lines holds while the disk stalls (bounded by the queue's byte cap) and after it.
//
// spdlog runs through async_factory with a thread pool of one worker and a queue of 128,000
// messages (the same bound as ours) and its default overflow policy, block: a full queue
// makes the caller wait and nothing is lost. Ours drops instead; the dropped count is
// printed so a fast figure bought with lost lines shows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/log_files.h"

#if defined(SPDLOG_COMPILED_LIB) || defined(SPDLOG_FMT_EXTERNAL)
#define NESTORA_BENCH_SPDLOG 1
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace logging = nestora::logging;
using Seconds = std::chrono::duration<double>;

constexpr int kRecords = 1'000'000;
constexpr int kRounds = 3;
constexpr std::string_view kPath = "/api/v1/workspaces/ws-0042/agents";

double resident_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return static_cast<double>(kib) / 1024.0;
}

struct FileCount {
  std::uintmax_t lines = 0;
  std::uintmax_t bytes = 0;
};

FileCount count_lines(const fs::path& dir) {
  FileCount count;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      count.bytes += static_cast<std::uintmax_t>(in.gcount());
      count.lines += static_cast<std::uintmax_t>(std::count(buf, buf + in.gcount(), '\n'));
    }
  }
  return count;
}

fs::path fresh_dir(const fs::path& root, const std::string& name) {
  const fs::path dir = root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Run {
  double records_per_s = 0;
  std::uint64_t dropped = 0;
  FileCount on_disk;
};

Run run_ours(const fs::path& dir) {
  logging::Options options;
  options.console = nullptr;
  options.log_dir = dir;
  options.files = nestora::platform::log_file_system();
  if (!logging::install(std::move(options))) {
    std::fprintf(stderr, "cannot open the log file in %s\n", dir.string().c_str());
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    logging::info("request handled",
                  {logging::field("id", i), logging::field("path", kPath), logging::field("status", 200)});
  }
  Run run;
  run.dropped = logging::dropped_lines();
  logging::shutdown();  // drains the queue and flushes the file
  run.records_per_s = kRecords / Seconds(std::chrono::steady_clock::now() - start).count();
  run.on_disk = count_lines(dir);
  return run;
}

#ifdef NESTORA_BENCH_SPDLOG
std::shared_ptr<spdlog::logger> make_spdlog(const fs::path& dir) {
  spdlog::init_thread_pool(128'000, 1);
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("nestora_desktop",
                                                                        (dir / "desktop.log.spdlog").string(), true);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  return logger;
}

Run run_spdlog(const fs::path& dir) {
  auto logger = make_spdlog(dir);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    logger->info("request handled id={} path={} status={}", i, kPath, 200);
  }
  Run run;
  run.dropped = spdlog::thread_pool()->overrun_counter();
  logger.reset();
  spdlog::shutdown();  // the worker drains its queue before it ends; the sink closes the file
  run.records_per_s = kRecords / Seconds(std::chrono::steady_clock::now() - start).count();
  run.on_disk = count_lines(dir);
  return run;
}
#endif

// 2,000 lines of 64 KiB (the longest line the supervisor relay passes on) offered while the
// writer is held, as on a disk that stopped answering; then the disk comes back.
struct Burst {
  double queued_mib = 0;
  double after_mib = 0;
  std::uint64_t dropped = 0;
};

Burst run_burst(const fs::path& dir) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  logging::Options options;
  options.console = nullptr;
  options.log_dir = dir;
  options.files = nestora::platform::log_file_system();
  options.before_write = [held] {
    while (held->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  if (!logging::install(std::move(options))) std::exit(1);
  const double before = resident_mib();
  const std::string payload(64 * 1024 - 100, 'x');
  for (int i = 0; i < 2000; ++i) logging::info("relayed", {logging::field("i", i), logging::field("line", payload)});
  Burst burst;
  burst.queued_mib = resident_mib() - before;
  burst.dropped = logging::dropped_lines();
  held->store(false);
  logging::flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  burst.after_mib = resident_mib() - before;
  logging::shutdown();
  return burst;
}

}  // namespace

int main() {
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("nestora-bench-logger-" + std::to_string(rd()));

  // Idle cost first, before any burst has grown the heap.
  const double before_install = resident_mib();
  {
    logging::Options options;
    options.console = nullptr;
    options.log_dir = fresh_dir(root, "idle");
    options.files = nestora::platform::log_file_system();
    if (!logging::install(std::move(options))) return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("logger_idle_mib: %.2f\n", resident_mib() - before_install);
  logging::shutdown();

#ifdef NESTORA_BENCH_SPDLOG
  {
    const double before = resident_mib();
    auto logger = make_spdlog(fresh_dir(root, "spdlog-idle"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("spdlog_idle_mib: %.2f\n", resident_mib() - before);
    logger.reset();
    spdlog::shutdown();
  }
#endif

  const Burst burst = run_burst(fresh_dir(root, "burst"));
  std::printf("logger_burst_queued_mib: %.1f\n", burst.queued_mib);
  std::printf("logger_burst_after_mib: %.1f\n", burst.after_mib);
  std::printf("logger_burst_dropped_lines: %llu\n", static_cast<unsigned long long>(burst.dropped));

  // Best of a few rounds, alternating, so a busy moment of the machine hurts neither side alone.
  Run ours;
  Run theirs;
  for (int round = 0; round < kRounds; ++round) {
    const Run a = run_ours(fresh_dir(root, "ours"));
    if (a.records_per_s > ours.records_per_s) ours = a;
#ifdef NESTORA_BENCH_SPDLOG
    const Run b = run_spdlog(fresh_dir(root, "spdlog"));
    if (b.records_per_s > theirs.records_per_s) theirs = b;
#endif
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("records: %d\n", kRecords);
  std::printf(
      "logger_record_bytes: %.1f\n",
      ours.on_disk.lines > 0 ? static_cast<double>(ours.on_disk.bytes) / static_cast<double>(ours.on_disk.lines) : 0.0);
  std::printf("logger_records_per_s: %.0f\n", ours.records_per_s);
  std::printf("logger_dropped_lines: %llu\n", static_cast<unsigned long long>(ours.dropped));
  std::printf("logger_lines_on_disk: %llu\n", static_cast<unsigned long long>(ours.on_disk.lines));
#ifdef NESTORA_BENCH_SPDLOG
  std::printf("spdlog_record_bytes: %.1f\n", theirs.on_disk.lines > 0 ? static_cast<double>(theirs.on_disk.bytes) /
                                                                            static_cast<double>(theirs.on_disk.lines)
                                                                      : 0.0);
  std::printf("spdlog_records_per_s: %.0f\n", theirs.records_per_s);
  std::printf("spdlog_dropped_lines: %llu\n", static_cast<unsigned long long>(theirs.dropped));
  std::printf("spdlog_lines_on_disk: %llu\n", static_cast<unsigned long long>(theirs.on_disk.lines));
  std::printf("logger_vs_spdlog: %.2f\n", ours.records_per_s / theirs.records_per_s);
#else
  std::printf("spdlog_records_per_s: n/a (spdlog not found at configure time)\n");
#endif
  return 0;
}
