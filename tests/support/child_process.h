// Runs a program as a child of the test with piped standard streams, so end-to-end tests
// can type into it, read what it prints and signal it. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nestora::support {

class ChildProcess {
 public:
  struct Options {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Set (or, with an empty optional, removed) on top of the test's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // kills the child if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin();
  void signal(int sig);
  // Stops reading the child's standard output, so its pipe fills and stays full: a console
  // nobody drains.
  void hold_stdout() { stdout_held_ = true; }

  // Waits until the child's output (stdout and stderr together) contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string output() const;
  std::string stdout_text() const;

  // Waits for the exit; the exit code, or 128 + signal when a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void pump(int fd, bool is_stdout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string all_;
  std::string out_;
  std::thread out_reader_, err_reader_;
  std::optional<int> exit_code_;
  // Set by the destructor: readers give up on pipes that a surviving grandchild still
  // holds open once this moment has passed.
  std::atomic<std::int64_t> readers_deadline_ms_{0};
  std::atomic<bool> stdout_held_{false};
};

// True while a process with this pid exists and is not a zombie.
bool process_alive(pid_t pid);

// Every process below `root` in the process table, found by walking parent links.
std::vector<pid_t> descendants(pid_t root);
// A process's command line (arguments joined by spaces) and one variable of its environment.
std::string proc_cmdline(pid_t pid);
std::optional<std::string> proc_env(pid_t pid, const std::string& name);

}  // namespace nestora::support
