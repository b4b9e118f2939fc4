/*
 * Starts a program with its three standard streams on pipes and collects what it prints. Two
 * reader threads append to text guarded by mu_ and wake cv_, so a waiting test sees output as it
 * arrives. The destructor closes stdin, ends and reaps the child, then joins the readers under a
 * deadline. The free functions read /proc to tell whether a process lives, what runs below it and
 * how it was started.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nestora::support {

ChildProcess::ChildProcess(Options options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child except for the dup2 copies at 0, 1 and
  // 2. A child holding its own copy of the stdin write end would never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, so that list must be complete before they are taken and
  // stay unchanged until the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = options.program.string();
  std::vector<char*> argv{program.data()};
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Starts the child with no blocked signals and with default handling, whatever the test process
  // has set. An inherited ignored or blocked signal would make signal() look ineffective.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  // The readers start after the last throw, because destroying a running std::thread member during
  // unwinding would call std::terminate. They can reach end of file since the parent closed its
  // write ends above.
  out_reader_ = std::thread([this, fd = out[0]] { pump(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { pump(fd, false); });
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // A child already reaped is not signalled, since its pid may belong to another process by now.
  if (!wait_exit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::seconds(10));
  }
  // Grandchildren may hold the pipes open; the readers wait for them a little, not for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  readers_deadline_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::pump(int fd, bool is_stdout) {
  char buf[8192];
  for (;;) {
    const bool held = is_stdout && stdout_held_;
    pollfd pfd{fd, POLLIN, 0};
    // A held stream is not polled; otherwise the 100 ms limit brings the loop back to check the
    // deadline even when no output comes.
    int ready = held ? 0 : ::poll(&pfd, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 || (is_stdout && stdout_held_)) {
      if (held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto limit = readers_deadline_ms_.load();
      auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      // 0 means the destructor has not set a deadline, so reading goes on without limit.
      if (limit != 0 && now > limit) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    all_.append(buf, static_cast<std::size_t>(n));
    if (is_stdout) out_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

void ChildProcess::write_stdin(const std::string& text) {
  if (stdin_fd_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return all_.find(text) != std::string::npos; });
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mu_);
  return all_;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so the first result is kept for later calls.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // SIGKILL gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a limit of 0 still looks once, as the destructor needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool process_alive(pid_t pid) {
  std::string content = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // closing one marks its end: in "42 (a) b) S 7" the state S is two characters on.
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  return content[close + 2] != 'Z' && content[close + 2] != 'X';
}

namespace {

std::optional<pid_t> parent_of(pid_t pid) {
  std::string content = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(content.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto ppid = parent_of(pid)) parents[pid] = *ppid;
  }
  std::vector<pid_t> found;
  std::vector<pid_t> frontier{root};
  // root itself is not put in the result. If 2 has parent 1 and 3 has parent 2, root 1 finds 2,
  // then 3 through 2. A process handed to another parent after its own died is found under the new
  // one.
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (auto& [child, parent] : parents) {
      if (parent == p) {
        found.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  return found;
}

std::string proc_cmdline(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (auto& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

std::optional<std::string> proc_env(pid_t pid, const std::string& name) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string_view kv(raw.data() + start, end - start);
    // The equals sign must follow the name directly, so asking for PATH does not match PATHEXT=x;
    // the size test keeps that index in range.
    if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=') {
      return std::string(kv.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace nestora::support
