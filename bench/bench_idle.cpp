// The headless shell left idle for a minute, with the development supervisor beside it:
// resident memory and CPU time of the shell process itself.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double rss_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// CPU time of every thread of the process, in ms, at nanosecond resolution (the clock-tick
// counts of /proc/<pid>/stat are too coarse for an idle minute).
double cpu_ms(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double on_cpu_ns = 0;
    if (f >> on_cpu_ns) total_ns += on_cpu_ns;
  }
  return total_ns / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::filesystem::path shell = std::filesystem::path(NESTORA_BENCH_BIN_DIR) / "nestora-desktop";
  auto home = std::filesystem::temp_directory_path() / ("nestora-bench-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env_strings.push_back(kv);
  }
  env_strings.push_back("HOME=" + home.string());
  env_strings.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2];
  if (::pipe(in) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = shell.string();
  std::vector<char*> args{program.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    std::perror("spawn");
    return 1;
  }
  ::close(in[0]);

  // Let start-up and the first version poll settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double cpu_before = cpu_ms(pid);
  double peak = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double r = rss_mib(pid);
    if (r > peak) peak = r;
  }
  double cpu_after = cpu_ms(pid);

  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  std::filesystem::remove_all(home);

  std::printf("headless_idle_rss_mib: %.2f\n", peak);
  std::printf("headless_idle_cpu_ms_per_min: %.1f\n", (cpu_after - cpu_before) * 60.0 / seconds);
  std::printf("headless_exit_code: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
