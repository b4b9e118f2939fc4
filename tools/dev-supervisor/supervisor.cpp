/*
 * Starts three services as child processes of the same executable, waits until each has reported
 * its port bound, then watches them until told to stop. One thread does everything: a poll loop
 * reads signals through a signalfd and stop requests through a pipe from the control plane.
 * Signals must be blocked before the first fork, and the loop starts only after all services are
 * ready. Each child's record says whether it still has to be reaped and whether its exit was asked
 * for, which decides if that exit is logged as a crash.
 */
#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "services.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace nestora::dev_supervisor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One limit for all services together, not one for each.
constexpr auto kReadyTimeout = std::chrono::seconds(10);
// A stop can take both graces, 3 + 2 = 5 seconds. The control plane waits 15 seconds for the
// stop-all answer, so the sum has to stay well below that.
constexpr auto kTermGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(2);
// After stop-all the control plane sends its answer and then ends by itself.
constexpr auto kControlExitGrace = std::chrono::seconds(5);

// Bookkeeping for one service process. The pid is kept after the process has been reaped, so it
// may be signalled or matched only while `running` is true.
struct Child {
  ServiceKind kind = ServiceKind::relay;
  int port = 0;
  pid_t pid = -1;
  bool running = false;   // started and not reaped yet
  bool stopping = false;  // its exit is ours, not a crash
  int ready_fd = -1;      // read end of its ready pipe until it reported
};

std::string name_of(const Child& c) { return service_display_name(c.kind); }

// Turns a waitpid status into log text: a service that could not bind gives "exit code 3", a
// killed one "signal SIGKILL". sigabbrev_np returns the name without its SIG prefix, or null for
// an unknown number, which is then printed as digits.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* sig = ::sigabbrev_np(WTERMSIG(status));
    return std::string("signal ") + (sig != nullptr ? std::string("SIG") + sig : std::to_string(WTERMSIG(status)));
  }
  return "status " + std::to_string(status);
}

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that has since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything a service process needs is prepared before fork(): after it, the child only
// makes async-signal-safe calls until execve.
struct SpawnPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Builds the null-terminated array execve expects. The pointers lead into the given strings, so
// these must stay alive and unchanged for as long as the array is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class Supervisor {
 public:
  // The order is relied on elsewhere: control() is index 2, and stop-all stops indexes 0 and 1.
  explicit Supervisor(const SupervisorOptions& options) : options_(options) {
    children_[0] = Child{ServiceKind::relay, options.relay_port};
    children_[1] = Child{ServiceKind::worker, options.worker_port};
    children_[2] = Child{ServiceKind::control, options.control_port};
  }

  ~Supervisor() {
    close_fd(signal_fd_);
    close_fd(stop_request_fd_);
    close_fd(stop_reply_fd_);
    close_fd(devnull_fd_);
    for (auto& c : children_) close_fd(c.ready_fd);
  }

  int run() {
    // Must come before the first spawn: SIGCHLD is then already blocked, so the exit of a service
    // that dies at once stays pending for the loop.
    if (!setup_signals()) return 1;
    devnull_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (auto& c : children_) {
      if (!spawn(c)) {
        // Children that were never started are not marked running, so stop skips them.
        stop(all_children());
        return 1;
      }
    }
    if (!wait_until_ready()) {
      stop(all_children());
      return 1;
    }
    for (const auto& c : children_) {
      log_out(name_of(c) + " listening on 127.0.0.1:" + std::to_string(c.port) + " (pid " + std::to_string(c.pid) +
              ")");
    }
    log_out("zav-nestora: services running");
    return loop();
  }

 private:
  std::vector<Child*> all_children() { return {&children_[0], &children_[1], &children_[2]}; }
  Child& control() { return children_[2]; }

  bool setup_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The previous mask is saved because a blocked mask survives execve; spawn restores it in the
    // child, which would otherwise never react to SIGTERM.
    if (::sigprocmask(SIG_BLOCK, &set, &original_mask_) != 0) {
      log_err(std::string("zav-nestora: cannot block signals: ") + std::strerror(errno));
      return false;
    }
    // Non-blocking, because handle_signals reads until nothing is left and would hang on the last
    // read.
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
      log_err(std::string("zav-nestora: cannot watch signals: ") + std::strerror(errno));
      return false;
    }
    // A write to a closed pipe (the shell stopped reading, the control plane died) must
    // surface as an error, not end the supervisor.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }

  // Starts one service and, on success, keeps the parent's pipe ends: the ready end in the child
  // record, the stop-all ends in the supervisor. On failure the pipes opened here are closed again
  // and the record is left untouched.
  bool spawn(Child& c) {
    SpawnPlan plan;
    plan.args = {"zav-nestora",
                 "--service",
                 service_option_name(c.kind),
                 "--port",
                 std::to_string(c.port),
                 "--parent-pid",
                 std::to_string(::getpid()),
                 "--services-version",
                 options_.services_version};
    int ready[2];
    // Close-on-exec keeps these ends out of services started later. A sibling holding the write
    // end would hide the end-of-file that tells wait_until_ready a service has died.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      log_err(std::string("zav-nestora: pipe: ") + std::strerror(errno));
      return false;
    }
    plan.args.insert(plan.args.end(), {"--ready-fd", std::to_string(ready[1])});

    int request[2] = {-1, -1};  // control plane → us
    int reply[2] = {-1, -1};    // us → control plane
    if (c.kind == ServiceKind::control) {
      if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) {
        log_err(std::string("zav-nestora: pipe: ") + std::strerror(errno));
        for (int fd : {ready[0], ready[1], request[0], request[1], reply[0], reply[1]}) {
          if (fd >= 0) ::close(fd);
        }
        return false;
      }
      plan.args.insert(plan.args.end(),
                       {"--stop-request-fd", std::to_string(request[1]), "--stop-reply-fd", std::to_string(reply[0])});
    }

    // Only the worker checks the relay trust secret; the other services never see it.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Searching from position 0 only makes this a prefix test. The "=" keeps a variable whose
      // name merely begins the same way from matching.
      const bool is_secret = entry.rfind(std::string(kSecretVariable) + "=", 0) == 0;
      if (is_secret && c.kind != ServiceKind::worker) continue;
      plan.env.push_back(entry);
    }
    std::vector<char*> argv = pointers(plan.args);
    std::vector<char*> envp = pointers(plan.env);
    // The ends the child uses; the last two are -1 for the relay and the worker.
    const std::array<int, 3> pass = {ready[1], request[1], reply[0]};

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
      // Close-on-exec is lifted in the child alone, on just these descriptors. Descriptor flags
      // belong to the process, so the parent's copies keep theirs.
      for (int fd : pass) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
      }
      if (devnull_fd_ >= 0) ::dup2(devnull_fd_, STDIN_FILENO);
      ::execve("/proc/self/exe", argv.data(), envp.data());
      // A fixed array and a plain write, since building a std::string could allocate, which is not
      // allowed here between fork and exec.
      static const char kMsg[] = "zav-nestora: cannot start a service process (execve failed)\n";
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      ::_exit(127);
    }
    ::close(ready[1]);
    // The parent gives up the child's ends, so that the pipe reports end-of-file once the control
    // plane is gone.
    if (request[1] >= 0) ::close(request[1]);
    if (reply[0] >= 0) ::close(reply[0]);
    if (pid < 0) {
      log_err(name_of(c) + ": cannot start: fork: " + std::strerror(errno));
      ::close(ready[0]);
      if (request[0] >= 0) ::close(request[0]);
      if (reply[1] >= 0) ::close(reply[1]);
      return false;
    }
    c.pid = pid;
    c.running = true;
    c.ready_fd = ready[0];
    if (c.kind == ServiceKind::control) {
      stop_request_fd_ = request[0];
      stop_reply_fd_ = reply[1];
    }
    return true;
  }

  // Every service reports a bound port by one byte on its ready pipe; one that cannot bind
  // prints why and exits, which closes the pipe.
  bool wait_until_ready() {
    const auto deadline = Clock::now() + kReadyTimeout;
    for (;;) {
      std::vector<pollfd> fds;
      // Runs parallel to `fds`, so index i names the service behind a poll result. Both are
      // rebuilt on each pass from the services that have not reported yet.
      std::vector<Child*> waiting;
      for (auto& c : children_) {
        if (c.ready_fd < 0) continue;
        fds.push_back(pollfd{c.ready_fd, POLLIN, 0});
        waiting.push_back(&c);
      }
      if (fds.empty()) return true;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so less than a millisecond left already counts as timed out.
      if (left.count() <= 0) {
        log_err("zav-nestora: " + name_of(*waiting.front()) + " did not start within " +
                std::to_string(kReadyTimeout.count()) + " s; stopping the services");
        return false;
      }
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) {
        log_err(std::string("zav-nestora: poll: ") + std::strerror(errno));
        return false;
      }
      for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
        // Any event counts, not just POLLIN: a service that exits without reporting may raise
        // POLLHUP alone, and the read below then returns 0.
        if (fds[i].revents == 0) continue;
        Child& c = *waiting[i];
        char byte = 0;
        const ssize_t n = ::read(c.ready_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        close_fd(c.ready_fd);
        if (n != 1 || byte != kReadyByte) {
          log_err("zav-nestora: " + name_of(c) + " failed to start on 127.0.0.1:" + std::to_string(c.port) +
                  "; stopping the services");
          return false;
        }
      }
    }
  }

  // SIGTERM to each, then SIGKILL to what is left; every wait bounded. True when all are gone.
  bool stop(const std::vector<Child*>& targets) {
    for (Child* c : targets) {
      if (!c->running) continue;
      // Set before the signal goes out, so that a process reaped later by reap_exited is not
      // reported as a crash.
      c->stopping = true;
      ::kill(c->pid, SIGTERM);
    }
    if (reap_until_gone(targets, Clock::now() + kTermGrace)) return true;
    for (Child* c : targets) {
      if (!c->running) continue;
      log_err("zav-nestora: " + name_of(*c) + " (pid " + std::to_string(c->pid) + ") ignored SIGTERM; killing it");
      ::kill(c->pid, SIGKILL);
    }
    if (reap_until_gone(targets, Clock::now() + kKillGrace)) return true;
    for (Child* c : targets) {
      if (c->running) {
        log_err("zav-nestora: " + name_of(*c) + " (pid " + std::to_string(c->pid) + ") did not end after SIGKILL");
      }
    }
    return false;
  }

  // Checks the targets every 10 ms, by pid, so that the exit of any other service is left for
  // reap_exited to report. ECHILD means there is nothing left to wait for and counts as gone. The
  // deadline is tested after the check, so the targets are looked at least once.
  bool reap_until_gone(const std::vector<Child*>& targets, Clock::time_point deadline) {
    for (;;) {
      bool all_gone = true;
      for (Child* c : targets) {
        if (!c->running) continue;
        int status = 0;
        const pid_t r = ::waitpid(c->pid, &status, WNOHANG);
        if (r == c->pid || (r < 0 && errno == ECHILD)) {
          c->running = false;
        } else {
          all_gone = false;
        }
      }
      if (all_gone) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // Pending SIGCHLDs merge, so one signal may stand for several exits; the loop collects until
  // waitpid has no more. A child already reaped by stop does not turn up here, and its leftover
  // SIGCHLD is harmless.
  void reap_exited() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      for (auto& c : children_) {
        if (c.pid != pid || !c.running) continue;
        c.running = false;
        if (!c.stopping) {
          log_err("zav-nestora: " + name_of(c) + " (pid " + std::to_string(pid) +
                  ") exited unexpectedly: " + describe_status(status) + "; not restarting it");
        }
      }
    }
  }

  // Returns true when the supervisor should exit.
  bool handle_signals() {
    bool terminate = false;
    int terminating_signal = 0;
    signalfd_siginfo info{};
    // Drains everything queued and ends when the non-blocking read fails. If both SIGINT and
    // SIGTERM were pending, the one read last is named in the log.
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
        terminate = true;
        terminating_signal = static_cast<int>(info.ssi_signo);
      }
    }
    if (terminate) {
      // Terminal Ctrl-C reaches the services too; their exit is then ours, not a crash.
      for (auto& c : children_) c.stopping = true;
    }
    reap_exited();
    if (!terminate) return false;
    log_out(std::string("zav-nestora: received ") + (terminating_signal == SIGINT ? "SIGINT" : "SIGTERM") +
            ", stopping services");
    stop(all_children());
    log_out("zav-nestora: exiting");
    return true;
  }

  // Reads up to 16 requests and sends one answer byte for each. Stopping blocks the loop for up to
  // 5 seconds; signals arriving meanwhile wait in the signalfd. A repeated request finds nothing
  // running and is answered as done.
  void handle_stop_requests() {
    char buf[16];
    const ssize_t n = ::read(stop_request_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      close_fd(stop_request_fd_);
      return;
    }
    if (n == 0) {  // the control plane is gone; the reap says whether that was expected
      close_fd(stop_request_fd_);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != kStopRequestByte) continue;
      log_out("zav-nestora: stop-all requested, stopping relay client and worker");
      const bool stopped = stop({&children_[0], &children_[1]});
      // The control plane is expected to exit after a successful answer, so it is marked as
      // stopping. Testing that mark first keeps a repeated request from pushing the deadline back.
      // If the stop failed it stays unmarked and keeps serving.
      if (stopped && control().running && !control().stopping) {
        control().stopping = true;
        control_exit_deadline_ = Clock::now() + kControlExitGrace;
        awaiting_control_exit_ = true;
      }
      const char reply = stopped ? kStopDoneByte : kStopFailedByte;
      if (::write(stop_reply_fd_, &reply, 1) != 1) {
        log_err("zav-nestora: could not answer the control plane's stop-all");
      }
    }
  }

  // Called after each pass of the loop. It waits for reap_exited to clear the control plane's
  // `running`, or for the deadline, and then logs completion once. The supervisor itself stays up
  // until it gets SIGTERM or SIGINT.
  void finish_stop_all_if_done() {
    if (!awaiting_control_exit_) return;
    if (control().running && Clock::now() < control_exit_deadline_) return;
    if (control().running) {
      log_err("zav-nestora: control plane did not exit after stop-all; killing it");
      stop({&control()});
    }
    awaiting_control_exit_ = false;
    log_out("zav-nestora: all services stopped; waiting to be stopped");
  }

  // Returns 0 after a terminating signal and 1 when poll fails. A service that exits on its own
  // does not end the loop.
  int loop() {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_request_fd_, POLLIN, 0}};
      // Once the control plane's pipe is closed, only signals are watched.
      const nfds_t count = stop_request_fd_ >= 0 ? 2 : 1;
      int timeout = -1;
      if (awaiting_control_exit_) {
        const auto left = std::chrono::duration_cast<milliseconds>(control_exit_deadline_ - Clock::now());
        // A pending control plane exit bounds the wait, so that finish_stop_all_if_done runs at
        // the deadline even if nothing happens. A negative remainder must become 0, since poll
        // takes it as "wait forever".
        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      const int r = ::poll(fds, count, timeout);
      if (r < 0 && errno != EINTR) {
        log_err(std::string("zav-nestora: poll: ") + std::strerror(errno));
        stop(all_children());
        return 1;
      }
      // Signals come first: when a terminating signal and a stop request arrive together,
      // everything is stopped and the request is not read.
      if (r > 0 && fds[0].revents != 0 && handle_signals()) return 0;
      if (r > 0 && count == 2 && fds[1].revents != 0) handle_stop_requests();
      finish_stop_all_if_done();
    }
  }

  SupervisorOptions options_;
  std::array<Child, 3> children_;
  sigset_t original_mask_{};
  int signal_fd_ = -1;
  int stop_request_fd_ = -1;
  int stop_reply_fd_ = -1;
  int devnull_fd_ = -1;
  bool awaiting_control_exit_ = false;
  // Meaningful only while awaiting_control_exit_ is true.
  Clock::time_point control_exit_deadline_{};
};

// An empty string passes, so the caller checks the length as well.
bool is_lower_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int run_supervisor(const SupervisorOptions& options) {
  const char* secret = std::getenv(kSecretVariable);
  // An unset or empty secret ends the start with code 2, while one of an unexpected form only
  // draws a warning below.
  if (secret == nullptr || *secret == '\0') {
    log_err(std::string("zav-nestora: ") + kSecretVariable +
            " is not set; the shell hands it to the supervisor at start");
    return 2;
  }
  const std::string value = secret;
  if (value.size() != 64 || !is_lower_hex(value)) {
    log_err(std::string("zav-nestora: warning: ") + kSecretVariable + " is not 64 lowercase hexadecimal characters");
  }
  log_out("zav-nestora: development supervisor starting (services version " + options.services_version + ")");
  log_err("zav-nestora: warning: development stand-in; services keep their data in memory only");
  Supervisor supervisor(options);
  return supervisor.run();
}

}  // namespace nestora::dev_supervisor
