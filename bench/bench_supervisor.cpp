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
// The real headless shell (`nestora-desktop --console`, the console on and in colour as the
// product has it) with this program as its supervisor, which writes relay_shell_lines lines
// (one write each) and then a last line; measured from outside once that last line has
// reached the log file and the shell has gone quiet, less a run in which the supervisor
// writes the last line only. The console is /dev/null, so the figures are the shell's own
// work; with --console-file it is a file (and the run ends once the last line is there
// too), which adds the kernel's cost of a second file of the same size. Runs alternate between the shells and the floor;
// each figure is the median over the runs, with _min and _max beside it:
//   relay_shell_cpu_us_per_line        CPU time of the shell process, all its threads
//                                      (/proc/<pid>/task/*/schedstat, in ns), per relayed
//                                      line (goal <= 0.6)
//   relay_shell_tick_cpu_us_per_line   the same from the clock ticks of /proc/<pid>/stat
//                                      (user and system time of every thread it has had;
//                                      10 ms steps)
//   relay_shell_switches_per_1m_lines  context switches (voluntary and involuntary) summed
//                                      over the shell's threads (/proc/<pid>/task/*/status),
//                                      per million lines (goal <= 5000)
//   relay_shell_vs_floor               that CPU time over the floor's of the same round
//                                      (goal <= 1.5)
//   relay_shell_missing_lines          relayed lines that are not in the log file (goal 0)
//   relay_floor_cpu_us_per_line        relay_floor: the same lines read, split, formatted and
//   relay_floor_switches_per_1m_lines  appended to a file by one thread (getrusage)
// `--shell PATH` measures another shell instead of the one built beside this program; given
// more than once (`--shell LABEL=PATH` names it), the shells' runs alternate and each figure
// carries `.LABEL`. `--runs N` sets the rounds (5); `--shell-relay-only` skips the other
// benchmarks.
//
// The child programs are this program itself, started with --tree, --lines, --flood or
// --relay-flood, or by the shell with NESTORA_BENCH_STANDIN_LINES in its environment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/headless/headless_desktop.h"
#include "platform/log_files.h"
#include "platform/process.h"
#include "platform/target.h"
#include "supervisor/supervisor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTreeRuns = 20;
constexpr int kRelayLines = 1'000'000;
constexpr int kFloodLines = 2048;
constexpr int kFloodLineBytes = 1 << 20;
constexpr int kShellRelayLines = 1'000'000;
constexpr int kShellRelayRuns = 5;
// Read by this program as the shell's supervisor: how many lines to write.
constexpr const char* kStandInLinesVar = "NESTORA_BENCH_STANDIN_LINES";
// Set for the floor's runs: end after the last line instead of waiting to be stopped.
constexpr const char* kStandInExitVar = "NESTORA_BENCH_STANDIN_EXIT";
constexpr std::string_view kLastLine = "relay bench: every line written";
// What only the stand-in's numbered lines contain once logged.
constexpr std::string_view kRelayedMark = "supervisor: 2025-03-07T10:15:02.123456Z";
constexpr auto kShellRunLimit = std::chrono::seconds(120);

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

// The shell's supervisor: `count` lines, then the last line; then it waits to be stopped,
// or ends at once for the floor.
int standin_child(int count, bool exit_after) {
  if (int rc = lines_child(count, false); rc != 0) return rc;
  std::string last(kLastLine);
  last += '\n';
  if (::write(1, last.data(), last.size()) != static_cast<ssize_t>(last.size())) return 3;
  if (exit_after) return 0;
  linger();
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
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_symlink()) logged += entry.file_size();  // the plain name links to the day's file
  }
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

// ---- the real shell relaying its supervisor, against the floor ----

struct Cost {
  double cpu_us = 0;
  double ticks_us = 0;  // the same from clock ticks, every thread the process has had
  double switches = 0;
  std::uint64_t relayed = 0;  // the stand-in's numbered lines found in the log
};

struct ShellUnderTest {
  std::string label;  // empty: the figures carry no suffix
  fs::path program;
};

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    bool skip = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "NO_COLOR" || name == "NESTORA_LOG";
    for (const auto& [k, v] : set) skip = skip || name == k;
    if (!skip) env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string read_tail(const fs::path& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto size = static_cast<std::size_t>(in.tellg());
  const std::size_t from = size > bytes ? size - bytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(size - from, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::vector<fs::path> day_logs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("desktop.log.", 0) == 0) files.push_back(entry.path());
  }
  return files;
}

std::uint64_t count_in(const fs::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// User and system time of every thread the process has had, in µs.
double process_cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(in, content);
  const auto close = content.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches, summed over the process's threads.
double process_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// CPU time of the process's threads, in ns (finer than /proc/<pid>/stat, but only of the
// threads that still run).
double running_threads_cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Waits (at most half a second) until the process has used no CPU for 20 ms: its writer
// threads are done.
void wait_until_quiet(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  double last = running_threads_cpu_ns(pid);
  int quiet = 0;
  while (quiet < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double now = running_threads_cpu_ns(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

pid_t spawn_program(const std::vector<std::string>& args, std::vector<std::string> env, int in_fd, int out_fd,
                    int err_fd) {
  std::vector<std::string> arg_strings = args;
  auto argv = pointers(arg_strings);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

// Waits for `pid` within `limit`, then kills it; its exit status.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit, rusage* usage = nullptr) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, usage);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, usage);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Cost run_shell(const fs::path& shell, const fs::path& self, int lines, int run, bool console_file) {
  const fs::path home =
      fs::temp_directory_path() / ("nestora-bench-shell-" + std::to_string(::getpid()) + "-" + std::to_string(run));
  fs::create_directories(home);
  const fs::path data_dir = home / ".zav" / "data" / "nestora" / "desktop";
  const fs::path console = console_file ? home / "console.out" : fs::path("/dev/null");
  const int out_fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open((home / "stderr.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in[2];
  if (out_fd < 0 || err_fd < 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "shell run: cannot set up its files\n");
    std::exit(1);
  }
  const pid_t pid = spawn_program(
      {shell.string(), "--console"},
      environment_with({{"HOME", home.string()}, {"ZAV_SUPERVISOR_BIN", self.string()},
                        {kStandInLinesVar, std::to_string(lines)}}),
      in[0], out_fd, err_fd);
  ::close(in[0]);
  ::close(out_fd);
  ::close(err_fd);

  // Done once the last line has reached the file and the console: all before it has too.
  // A console that keeps nothing to look at is done once the shell has gone quiet.
  auto reached = [&](const fs::path& path) { return read_tail(path, 64 * 1024).find(kLastLine) != std::string::npos; };
  const auto deadline = Clock::now() + kShellRunLimit;
  for (;;) {
    bool in_file = false;
    for (const auto& log : day_logs(data_dir)) in_file = in_file || reached(log);
    if (in_file && console_file && reached(console)) break;
    if (in_file && !console_file) {
      wait_until_quiet(pid);
      break;
    }
    if (Clock::now() >= deadline || !running(pid)) {
      std::fprintf(stderr, "shell run: the last line did not reach the log\n%s\n",
                   read_tail(home / "stderr.out", 4096).c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Cost cost;
  // Clock ticks (/proc/<pid>/stat) are 10 ms, a tenth of what a good relay spends on a
  // million lines: the threads' own figures, in ns, are used. Every thread that relays runs
  // until the shell quits, so none is missed.
  cost.cpu_us = running_threads_cpu_ns(pid) / 1000.0;
  cost.ticks_us = process_cpu_us(pid);
  cost.switches = process_switches(pid);

  const std::string quit = "quit\n";
  if (::write(in[1], quit.data(), quit.size()) != static_cast<ssize_t>(quit.size())) ::kill(pid, SIGTERM);
  const int status = wait_bounded(pid, std::chrono::seconds(30));
  ::close(in[1]);
  if (status != 0) {
    std::fprintf(stderr, "shell run: the shell did not quit cleanly (status %d)\n", status);
    std::exit(1);
  }
  for (const auto& log : day_logs(data_dir)) cost.relayed += count_in(log, kRelayedMark);
  std::error_code ec;
  fs::remove_all(home, ec);
  return cost;
}

Cost run_floor(const fs::path& floor, const fs::path& self, int lines, int run) {
  const fs::path dir =
      fs::temp_directory_path() / ("nestora-bench-floor-" + std::to_string(::getpid()) + "-" + std::to_string(run));
  fs::create_directories(dir);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "floor run: pipe\n");
    std::exit(1);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = spawn_program(
      {self.string()}, environment_with({{kStandInLinesVar, std::to_string(lines)}, {kStandInExitVar, "1"}}), null_fd,
      p[1], 2);
  const pid_t reader = spawn_program({floor.string(), (dir / "floor.log").string()}, environment_with({}), p[0],
                                     null_fd, 2);
  ::close(p[0]);
  ::close(p[1]);
  ::close(null_fd);
  rusage usage{};
  const int status = wait_bounded(reader, kShellRunLimit, &usage);
  const int child_status = wait_bounded(child, std::chrono::seconds(10));
  if (status != 0 || child_status != 0) {
    std::fprintf(stderr, "floor run failed (status %d, child %d)\n", status, child_status);
    std::exit(1);
  }
  Cost cost;
  cost.cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  cost.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  cost.relayed = count_in(dir / "floor.log", kRelayedMark);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return cost;
}

struct Figures {
  std::vector<double> cpu_per_line, tick_cpu_per_line, switches_per_1m, vs_floor;
  std::uint64_t missing = 0;
};

void print_figure(const std::string& name, const std::string& suffix, const std::vector<double>& values,
                  const char* format) {
  const std::string fmt = "%s%s: " + std::string(format) + "\n";
  std::printf(fmt.c_str(), name.c_str(), suffix.c_str(), median(values));
  std::printf(fmt.c_str(), (name + "_min").c_str(), suffix.c_str(), *std::min_element(values.begin(), values.end()));
  std::printf(fmt.c_str(), (name + "_max").c_str(), suffix.c_str(), *std::max_element(values.begin(), values.end()));
}

void bench_shell_relay(const fs::path& self, const std::vector<ShellUnderTest>& shells, int runs, bool console_file) {
  const fs::path floor = fs::path(NESTORA_BENCH_BIN_DIR) / "relay_floor";
  Figures floor_figures;
  std::vector<Figures> shell_figures(shells.size());
  int run = 0;
  for (int round = 0; round < runs; ++round) {
    const Cost floor_base = run_floor(floor, self, 0, ++run);
    const Cost floor_full = run_floor(floor, self, kShellRelayLines, ++run);
    const double floor_cpu = floor_full.cpu_us - floor_base.cpu_us;
    floor_figures.cpu_per_line.push_back(floor_cpu / kShellRelayLines);
    floor_figures.switches_per_1m.push_back((floor_full.switches - floor_base.switches) * 1e6 / kShellRelayLines);
    floor_figures.missing += kShellRelayLines - std::min<std::uint64_t>(floor_full.relayed, kShellRelayLines);
    for (std::size_t i = 0; i < shells.size(); ++i) {
      const Cost base = run_shell(shells[i].program, self, 0, ++run, console_file);
      const Cost full = run_shell(shells[i].program, self, kShellRelayLines, ++run, console_file);
      Figures& f = shell_figures[i];
      const double cpu = full.cpu_us - base.cpu_us;
      f.cpu_per_line.push_back(cpu / kShellRelayLines);
      f.tick_cpu_per_line.push_back((full.ticks_us - base.ticks_us) / kShellRelayLines);
      f.switches_per_1m.push_back((full.switches - base.switches) * 1e6 / kShellRelayLines);
      f.vs_floor.push_back(cpu / floor_cpu);
      f.missing += kShellRelayLines - std::min<std::uint64_t>(full.relayed, kShellRelayLines);
    }
  }
  std::printf("relay_shell_lines: %d\n", kShellRelayLines);
  std::printf("relay_shell_runs: %d\n", runs);
  std::printf("relay_shell_console_to_file: %d\n", console_file ? 1 : 0);
  for (std::size_t i = 0; i < shells.size(); ++i) {
    const std::string suffix = shells[i].label.empty() ? "" : "." + shells[i].label;
    const Figures& f = shell_figures[i];
    print_figure("relay_shell_cpu_us_per_line", suffix, f.cpu_per_line, "%.3f");
    print_figure("relay_shell_tick_cpu_us_per_line", suffix, f.tick_cpu_per_line, "%.2f");
    print_figure("relay_shell_switches_per_1m_lines", suffix, f.switches_per_1m, "%.0f");
    print_figure("relay_shell_vs_floor", suffix, f.vs_floor, "%.2f");
    std::printf("relay_shell_missing_lines%s: %llu\n", suffix.c_str(), static_cast<unsigned long long>(f.missing));
  }
  print_figure("relay_floor_cpu_us_per_line", "", floor_figures.cpu_per_line, "%.3f");
  print_figure("relay_floor_switches_per_1m_lines", "", floor_figures.switches_per_1m, "%.0f");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* lines = std::getenv(kStandInLinesVar)) {
    return standin_child(std::atoi(lines), std::getenv(kStandInExitVar) != nullptr);
  }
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
  std::vector<ShellUnderTest> shells;
  int runs = kShellRelayRuns;
  bool shell_relay_only = false;
  bool console_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--shell" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto eq = value.find('=');
      shells.push_back(eq == std::string::npos ? ShellUnderTest{"", value}
                                               : ShellUnderTest{value.substr(0, eq), value.substr(eq + 1)});
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--console-file") {
      console_file = true;
    } else if (arg == "--shell-relay-only") {
      shell_relay_only = true;
    } else {
      std::fprintf(stderr, "usage: bench_supervisor [--shell [LABEL=]PATH]... [--runs N] [--console-file] [--shell-relay-only]\n");
      return 2;
    }
  }
  if (shells.empty()) shells.push_back({"", fs::path(NESTORA_BENCH_BIN_DIR) / "nestora-desktop"});
  if (shells.size() > 1) {
    for (std::size_t i = 0; i < shells.size(); ++i) {
      if (shells[i].label.empty()) shells[i].label = std::to_string(i + 1);
    }
  }
  if (shell_relay_only) {
    bench_shell_relay(*self, shells, runs, console_file);
    return 0;
  }
  bench_tree_stop(*self);
  bench_relay(*self);
  std::fflush(stdout);
  bench_relay_flood(*self);
  std::fflush(stdout);
  bench_shell_relay(*self, shells, runs, console_file);
  return 0;
}
