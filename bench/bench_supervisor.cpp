// Supervisor benchmarks. Prints `name: value` lines:
//   tree_stop_ms          median time of shutdown_supervisor on a four-process tree (one
//                         member has called setsid, one is an orphan), from the start of the
//                         stop until the last process is reaped; the half-second pause is
//                         left out (a recording sleeper)
//   tree_stop_ms_max      the slowest of those runs
//   tree_stop_survivors   processes of all runs still alive after their stop (goal 0)
//   relay_lines           lines the child writes in the relay runs
//   devnull_run_ms        the child writing them to /dev/null (best of three)
//   relay_run_ms          the same child through the relay into the file logger, until the
//                         last line has been handed to the logger (best of three)
//   relay_vs_devnull      devnull_run_ms / relay_run_ms (goal >= 0.9)
//   relay_dropped_lines   lines the logger's file queue dropped
//   relay_peak_rss_mib    peak resident memory of a process that relays 2 GiB written as
//                         1 MiB lines into the file logger (goal <= 64); measured in a
//                         process of its own, so nothing else counts
//   relay_flood_logged_mib   what reached the log file in that run (about 2048 cut lines
//                            of 64 KiB: 128)
//   relay_flood_dropped_lines  lines of that run the file queue dropped
//
// The child programs are this program itself, started with --tree, --lines, --flood or
// --relay-flood.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/headless/headless_desktop.h"
#include "platform/log_files.h"
#include "platform/process.h"
#include "platform/target.h"
#include "supervisor/supervisor.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTreeRuns = 20;
constexpr int kRelayLines = 1'000'000;
constexpr int kFloodLines = 2048;
constexpr int kFloodLineBytes = 1 << 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- child modes ----

[[noreturn]] void linger() {
  for (int i = 0; i < 60; ++i) ::sleep(1);
  ::_exit(0);
}

int tree_child() {
  int p[2];
  if (::pipe(p) != 0) return 2;
  auto report = [&] {
    int pid = static_cast<int>(::getpid());
    if (::write(p[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
  };
  if (::fork() == 0) {
    if (::fork() == 0) {
      ::setsid();
      report();
      linger();
    }
    report();
    linger();
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::usleep(10'000);
      report();
      linger();
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);
  int pids[3];
  for (int& pid : pids) {
    if (::read(p[0], &pid, sizeof pid) != sizeof pid) return 4;
  }
  std::printf("pids %d %d %d %d\n", static_cast<int>(::getpid()), pids[0], pids[1], pids[2]);
  std::fflush(stdout);
  linger();
}

// One write per line, as a line-buffered logger does.
int lines_child(int count, bool devnull) {
  if (devnull) {
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 2;
  }
  char line[128];
  for (int i = 0; i < count; ++i) {
    int n =
        std::snprintf(line, sizeof line,
                      "2025-03-07T10:15:02.123456Z  INFO zav_nestora::worker: handled request n=%07d status=200\n", i);
    if (::write(1, line, static_cast<std::size_t>(n)) != n) return 3;
  }
  return 0;
}

// Long lines, each in one write.
int flood_child(int count, int bytes) {
  std::string line(static_cast<std::size_t>(bytes), 'x');
  line.back() = '\n';
  for (int i = 0; i < count; ++i) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(1, line.data() + done, line.size() - done);
      if (n <= 0) return 3;
      done += static_cast<std::size_t>(n);
    }
  }
  return 0;
}

// ---- helpers ----

bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(in, content)) return false;
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z' &&
         content[close + 2] != 'X';
}

std::optional<int> parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(in, content)) return std::nullopt;
  auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(content.substr(close + 2));
  char state;
  int ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

nestora::platform::Sidecar spawn_self(const fs::path& self, std::vector<std::string> args) {
  nestora::platform::SidecarCommand cmd;
  cmd.program = self;
  cmd.args = std::move(args);
  auto s = nestora::platform::spawn_sidecar(cmd);
  if (!s) {
    std::fprintf(stderr, "spawn: %s\n", s.error_text().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_tree_stop(const fs::path& self) {
  auto sleeper = std::make_shared<nestora::RecordingSleeper>();
  nestora::App app(nestora::Config{}, nestora::Paths{}, std::make_shared<nestora::platform::HeadlessDesktop>(),
                   std::string(64, '0'));
  app.runtime().set_sleeper(sleeper);
  std::vector<double> times;
  int survivors = 0;
  for (int run = 0; run < kTreeRuns; ++run) {
    auto s = spawn_self(self, {"--tree"});
    std::vector<int> pids;
    while (auto ev = s.events->next()) {
      if (ev->kind == nestora::platform::OutputEvent::Kind::Stdout && ev->data.rfind("pids ", 0) == 0) {
        std::istringstream in(ev->data.substr(5));
        for (int p; in >> p;) pids.push_back(p);
        break;
      }
    }
    if (pids.size() != 4) {
      std::fprintf(stderr, "tree did not start\n");
      std::exit(1);
    }
    if (auto g = parent_of(pids[0])) pids.push_back(*g);
    app.state().store_supervisor_child(std::move(s.child));

    const auto start = Clock::now();
    nestora::shutdown_supervisor(app);
    times.push_back(ms_since(start));
    for (int p : pids) survivors += running(p) ? 1 : 0;
  }
  std::printf("tree_stop_ms: %.2f\n", median(times));
  std::printf("tree_stop_ms_max: %.2f\n", *std::max_element(times.begin(), times.end()));
  std::printf("tree_stop_survivors: %d\n", survivors);
}

double run_devnull(const fs::path& self) {
  const auto start = Clock::now();
  auto s = spawn_self(self, {"--lines", std::to_string(kRelayLines), "--devnull"});
  while (auto ev = s.events->next()) {
  }
  double ms = ms_since(start);
  (void)s.child->stop_tree();
  return ms;
}

double run_relay(const fs::path& self) {
  const auto start = Clock::now();
  auto s = spawn_self(self, {"--lines", std::to_string(kRelayLines)});
  nestora::supervisor_output_logger(s.events);
  double ms = ms_since(start);
  (void)s.child->stop_tree();
  return ms;
}

void bench_relay(const fs::path& self) {
  fs::path dir = fs::temp_directory_path() / ("nestora-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  nestora::logging::Options options;
  options.console = nullptr;
  options.color = false;
  options.log_dir = dir;
  options.files = nestora::platform::log_file_system();
  if (auto r = nestora::logging::install(std::move(options)); !r) {
    std::fprintf(stderr, "logger: %s\n", r.error_text().c_str());
    std::exit(1);
  }
  double devnull = 1e18, relay = 1e18;
  for (int i = 0; i < 3; ++i) {
    devnull = std::min(devnull, run_devnull(self));
    relay = std::min(relay, run_relay(self));
    nestora::logging::flush();
  }
  std::printf("relay_lines: %d\n", kRelayLines);
  std::printf("devnull_run_ms: %.1f\n", devnull);
  std::printf("relay_run_ms: %.1f\n", relay);
  std::printf("relay_vs_devnull: %.3f\n", devnull / relay);
  std::printf("relay_dropped_lines: %llu\n", static_cast<unsigned long long>(nestora::logging::dropped_lines()));
  nestora::logging::shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Runs in a process of its own (--relay-flood): the relay and the file logger under a flood
// of long lines, then the process's peak resident memory.
int relay_flood(const fs::path& self) {
  fs::path dir = fs::temp_directory_path() / ("nestora-bench-flood-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  nestora::logging::Options options;
  options.console = nullptr;
  options.color = false;
  options.log_dir = dir;
  options.files = nestora::platform::log_file_system();
  if (auto r = nestora::logging::install(std::move(options)); !r) {
    std::fprintf(stderr, "logger: %s\n", r.error_text().c_str());
    return 1;
  }
  const auto start = Clock::now();
  auto s = spawn_self(self, {"--flood", std::to_string(kFloodLines), std::to_string(kFloodLineBytes)});
  nestora::supervisor_output_logger(s.events);
  nestora::logging::flush();
  const double ms = ms_since(start);
  (void)s.child->stop_tree();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Every line must have reached the file (cut, but not dropped), or the figure means little.
  std::uintmax_t logged = 0;
  for (const auto& entry : fs::directory_iterator(dir)) logged += entry.file_size();
  std::printf("relay_flood_ms: %.1f\n", ms);
  std::printf("relay_flood_logged_mib: %.1f\n", static_cast<double>(logged) / (1 << 20));
  std::printf("relay_flood_dropped_lines: %llu\n", static_cast<unsigned long long>(nestora::logging::dropped_lines()));
  std::printf("relay_peak_rss_mib: %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  nestora::logging::shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

void bench_relay_flood(const fs::path& self) {
  const std::string command = "'" + self.string() + "' --relay-flood";
  std::FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    std::fprintf(stderr, "relay flood: cannot start\n");
    std::exit(1);
  }
  char line[256];
  while (std::fgets(line, sizeof line, child) != nullptr) std::fputs(line, stdout);
  if (::pclose(child) != 0) {
    std::fprintf(stderr, "relay flood: failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--tree") == 0) return tree_child();
  if (argc >= 3 && std::strcmp(argv[1], "--lines") == 0) {
    return lines_child(std::atoi(argv[2]), argc >= 4 && std::strcmp(argv[3], "--devnull") == 0);
  }
  if (argc >= 4 && std::strcmp(argv[1], "--flood") == 0) return flood_child(std::atoi(argv[2]), std::atoi(argv[3]));
  auto self = nestora::platform::current_exe();
  if (!self) {
    std::fprintf(stderr, "%s\n", self.error_text().c_str());
    return 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--relay-flood") == 0) return relay_flood(*self);
  bench_tree_stop(*self);
  bench_relay(*self);
  std::fflush(stdout);
  bench_relay_flood(*self);
  std::fflush(stdout);
  return 0;
}
