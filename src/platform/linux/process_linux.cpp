// Sidecars on POSIX: each child runs under its own process guardian and the guardian's keeper
// (tree_guardian.h), which is what lets the shell stop the whole tree, and makes the tree end
// with the shell, or with either of the two, even when one is killed outright.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/buffered_events.h"
#include "platform/linux/tree_guardian.h"
#include "platform/process.h"
#include "platform/truncating_line_splitter.h"

extern char** environ;

namespace nestora::platform {
namespace {

using posix::GuardianMessage;
using posix::GuardianRecord;

constexpr auto kStartAnswerLimit = std::chrono::seconds(10);
// How long a keeper whose guardian did not start is waited for.
constexpr auto kFailedKeeperReapLimit = std::chrono::seconds(2);
// The guardian gives up after its own deadline; this leaves it room to answer.
constexpr auto kStopAnswerLimit = std::chrono::milliseconds(posix::kStopDeadlineMs + 5000);
constexpr std::size_t kReadChunk = 128 * 1024;
// Output pipes get this much room (best effort), so a child that logs in bursts does not
// stall while the relay naps.
constexpr int kPipeSize = 1024 * 1024;
// After a read that did not fill the buffer, the reader waits this long before it polls
// again. A child writing line by line would otherwise wake the reader for every line, and
// those wake-ups, not the copying, are what makes relaying cost more than /dev/null.
constexpr auto kCoalesce = std::chrono::milliseconds(1);

std::string os_error(int err) { return std::generic_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads one whole record from the control socket within `limit`, decoded. Empty on timeout,
// end or error; `ended` tells an ended socket from a timeout.
std::optional<GuardianMessage> read_record(int fd, std::chrono::milliseconds limit, bool* ended) {
  *ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GuardianRecord rec;
  auto* p = reinterpret_cast<char*>(&rec);
  std::size_t have = 0;
  while (have < sizeof rec) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, p + have, sizeof rec - have, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *ended = true;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
  }
  return posix::decode(rec);
}

// Waits (bounded) for the guardian's keeper, the shell's own child, to exit and reaps it. It
// ends as the guardian ended. Its status, when it was reaped.
std::optional<int> reap_keeper(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd turns readable the moment the process exits; without one, look every 200 µs.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> result;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result = status;
      break;
    }
    if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      ::poll(&pfd, 1, std::max(1, ms_left(deadline)));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status: " + std::to_string(WEXITSTATUS(status));
}

// Writes to a pipe without letting a closed reader raise SIGPIPE in the shell.
Result<void> write_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return Error{"write stdin: " + os_error(err)};
  return ok();
}

class PosixChild final : public ChildHandle {
 public:
  PosixChild(pid_t keeper, pid_t child, int stdin_fd, int control)
      : keeper_(keeper), child_(child), stdin_(stdin_fd), control_(control) {
    // A pidfd keeps a late kill from hitting a recycled pid; older kernels go by pid.
    child_pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  }

  ~PosixChild() override {
    close_fd(stdin_);
    close_fd(child_pidfd_);
    if (control_ < 0) return;
    int status = 0;
    if (tree_stopped_ || ::waitpid(keeper_, &status, WNOHANG) == keeper_) {
      close_fd(control_);  // nothing left to keep alive
    } else {
      // Dropping the handle must not stop the child, and the guardian reads the end of
      // this socket as "the shell is gone": the descriptor stays open, deliberately
      // unowned, for the rest of the shell's life.
      control_ = -1;
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_); }

  Result<void> kill() override {
    int r = child_pidfd_ >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, child_pidfd_, SIGKILL, nullptr, 0))
                              : ::kill(child_, SIGKILL);
    if (r != 0) return Error{"kill: " + os_error(errno)};
    return ok();
  }

  Result<void> write_stdin(std::string_view bytes) override {
    if (stdin_ < 0) return Error{"write stdin: closed"};
    return write_pipe(stdin_, bytes);
  }

  TreeStop stop_tree() override {
    if (tree_stopped_ || control_ < 0) return {TreeStop::Outcome::NotStarted, "the process tree was already stopped"};
    char request = posix::kStopRequest;
    ssize_t sent;
    do {
      sent = ::send(control_, &request, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
      int err = errno;
      tree_stopped_ = true;  // the guardian is gone; nothing left to keep alive
      reap_keeper(keeper_, std::chrono::milliseconds(100));
      return {TreeStop::Outcome::NotStarted, "process guardian unreachable: " + os_error(err)};
    }
    bool ended = false;
    auto answer = read_record(control_, kStopAnswerLimit, &ended);
    if (!answer && !ended) {
      return {TreeStop::Outcome::Failed,
              "no answer from the process guardian within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopAnswerLimit).count()) + "s"};
    }
    tree_stopped_ = true;
    auto status = reap_keeper(keeper_, std::chrono::seconds(1));
    const auto* stopped = answer ? std::get_if<posix::StoppedRecord>(&*answer) : nullptr;
    if (stopped != nullptr && !stopped->survivors) return {TreeStop::Outcome::Succeeded, {}};
    if (status) return {TreeStop::Outcome::Failed, wait_status_text(*status)};
    return {TreeStop::Outcome::Failed, "the process guardian ended without an answer"};
  }

 private:
  pid_t keeper_;
  pid_t child_;
  int stdin_;
  int control_;
  int child_pidfd_ = -1;
  bool tree_stopped_ = false;
};

// Reads until both fds end, throwing the bytes away: once the sidecar itself has ended,
// processes it left behind may still write to its pipes, and must not block or die on them.
void discard_until_closed(int a, int b) {
  std::array<char, 16 * 1024> scratch;
  std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t n = ::read(f.fd, scratch.data(), scratch.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(f.fd);
        f.fd = -1;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

class PosixEvents final : public BufferedEventChannel {
 public:
  PosixEvents(int out, int err, int status)
      : streams_{Stream{out, TruncatingLineSplitter(OutputEvent::Kind::Stdout), "stdout"},
                 Stream{err, TruncatingLineSplitter(OutputEvent::Kind::Stderr), "stderr"}},
        status_(status),
        buf_(new char[kReadChunk]) {}

  ~PosixEvents() override {
    close_fd(status_);
    int a = streams_[0].fd, b = streams_[1].fd;
    if (a < 0 && b < 0) return;
    try {
      std::thread(discard_until_closed, a, b).detach();
    } catch (...) {
      close_fd(streams_[0].fd);
      close_fd(streams_[1].fd);
    }
  }

 private:
  struct Stream {
    int fd;
    TruncatingLineSplitter lines;
    const char* name;
  };

  // One read from a stream; false when the stream has ended (or failed).
  bool read_once(Stream& s) {
    ssize_t n = ::read(s.fd, buf_.get(), kReadChunk);
    if (n > 0) {
      s.lines.feed(buf_.get(), static_cast<std::size_t>(n), ready_);
      if (static_cast<std::size_t>(n) < kReadChunk) nap_ = true;
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) {
      OutputEvent ev;
      ev.kind = OutputEvent::Kind::Error;
      ev.data = std::string("read ") + s.name + ": " + os_error(errno);
      ready_.add(std::move(ev));
    }
    end_stream(s, false);
    return false;
  }

  void end_stream(Stream& s, bool keep_fd) {
    s.lines.finish(ready_);
    if (!keep_fd) close_fd(s.fd);
  }

  // The child has ended: take what it wrote before it went (and no more, in case processes
  // it left behind keep writing), then report the end.
  // `exit` is the status pipe's record; std::monostate when there was none.
  void finish(const GuardianMessage& exit) {
    for (auto& s : streams_) {
      if (s.fd < 0) continue;
      int avail = 0;
      if (::ioctl(s.fd, FIONREAD, &avail) != 0) avail = 0;
      std::size_t left = static_cast<std::size_t>(avail);
      while (left > 0) {
        ssize_t n = ::read(s.fd, buf_.get(), left < kReadChunk ? left : kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.lines.feed(buf_.get(), static_cast<std::size_t>(n), ready_);
        left -= std::min(left, static_cast<std::size_t>(n));
      }
      // Hung up with nothing left to read: every writer is gone. Otherwise descendants
      // still hold the pipe; the unfinished line is delivered all the same.
      pollfd p{s.fd, POLLIN, 0};
      bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) == 0;
      end_stream(s, !ended);
    }
    if (const auto* sweep = std::get_if<posix::SweptRecord>(&exit)) {
      OutputEvent swept;
      swept.kind = OutputEvent::Kind::Swept;
      const posix::EndStatus& guardian = sweep->guardian;
      swept.data = (guardian.by_signal ? "signal: " : "exit status: ") + std::to_string(guardian.value);
      swept.count = static_cast<std::size_t>(std::max(sweep->swept, 0));
      ready_.add(std::move(swept));
    }
    OutputEvent ev;
    ev.kind = OutputEvent::Kind::Terminated;
    if (const auto* exited = std::get_if<posix::ExitedRecord>(&exit)) {
      if (exited->child.by_signal) {
        ev.signal = exited->child.value;
      } else {
        ev.code = exited->child.value;
      }
    } else {
      OutputEvent err;
      err.kind = OutputEvent::Kind::Error;
      err.data = "wait: the process guardian ended without the child's exit status";
      ready_.add(std::move(err));
    }
    ready_.add(std::move(ev));
    finished_ = true;
    close_fd(status_);
  }

  void pump() override {
    if (nap_) {
      nap_ = false;
      std::this_thread::sleep_for(kCoalesce);
    }
    std::array<pollfd, 3> fds{};
    std::array<Stream*, 2> which{};
    nfds_t n = 0;
    for (auto& s : streams_) {
      if (s.fd < 0) continue;
      which[n] = &s;
      fds[n++] = pollfd{s.fd, POLLIN, 0};
    }
    const nfds_t status_at = n;
    fds[n++] = pollfd{status_, POLLIN, 0};
    int r = ::poll(fds.data(), n, -1);
    if (r < 0) {
      if (errno == EINTR) return;
      OutputEvent err;
      err.kind = OutputEvent::Kind::Error;
      err.data = "poll: " + os_error(errno);
      ready_.add(std::move(err));
      finish(GuardianMessage{});
      return;
    }
    for (nfds_t i = 0; i < status_at; ++i) {
      if (fds[i].revents != 0) read_once(*which[i]);
    }
    if (fds[status_at].revents != 0) {
      GuardianRecord rec;
      ssize_t got;
      do {
        got = ::read(status_, &rec, sizeof rec);
      } while (got < 0 && errno == EINTR);
      finish(got == static_cast<ssize_t>(sizeof rec) ? posix::decode(rec) : GuardianMessage{});
    }
  }

  std::array<Stream, 2> streams_;
  int status_;
  std::unique_ptr<char[]> buf_;
  bool nap_ = false;
};

struct Fds {
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1}, status{-1, -1}, control{-1, -1};
  ~Fds() {
    for (auto* pair : {&in, &out, &err, &status, &control}) {
      for (int& fd : *pair) close_fd(fd);
    }
  }
};

std::string start_error_text(const SidecarCommand& cmd, const posix::StartedRecord& rec) {
  std::string why = os_error(rec.error);
  switch (rec.stage) {
    case posix::kStageExec: return "exec " + cmd.program.string() + ": " + why;
    case posix::kStageFork: return "fork: " + why;
    case posix::kStageSubreaper: return "process guardian: become subreaper: " + why;
    case posix::kStageSignals: return "process guardian: signalfd: " + why;
    case posix::kStagePipe: return "process guardian: pipe: " + why;
    default: return "process guardian: " + why;
  }
}

}  // namespace

TreeStopMechanism tree_stop_mechanism() { return TreeStopMechanism::Guardian; }

Result<Sidecar> spawn_sidecar(const SidecarCommand& cmd) {
  // Everything the guardian needs is built before the fork: after it, no allocation.
  const std::string program = cmd.program.string();
  std::vector<std::string> arg_store;
  arg_store.reserve(cmd.args.size() + 1);
  arg_store.push_back(program);
  for (const auto& a : cmd.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : cmd.env) replaced = replaced || k == name;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fds fds;
  for (auto* pair : {&fds.in, &fds.out, &fds.err, &fds.status}) {
    if (::pipe2(pair->data(), O_CLOEXEC) != 0) return Error{"create pipes: " + os_error(errno)};
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.control.data()) != 0) {
    return Error{"create control socket: " + os_error(errno)};
  }
  for (int fd : {fds.out[0], fds.err[0]}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  }

  posix::GuardianLaunch launch;
  launch.program = program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.child_stdin = fds.in[0];
  launch.child_stdout = fds.out[1];
  launch.child_stderr = fds.err[1];
  launch.control = fds.control[1];
  launch.status = fds.status[1];
  launch.parent = ::getpid();

  // The shell's own child is the guardian's keeper; the guardian answers on the control
  // socket all the same.
  pid_t keeper = ::fork();
  if (keeper < 0) return Error{"fork: " + os_error(errno)};
  if (keeper == 0) posix::keeper_main(launch);

  for (int* fd : {&fds.in[0], &fds.out[1], &fds.err[1], &fds.control[1], &fds.status[1]}) close_fd(*fd);

  bool ended = false;
  auto answer = read_record(fds.control[0], kStartAnswerLimit, &ended);
  const auto* started = answer ? std::get_if<posix::StartedRecord>(&*answer) : nullptr;
  if (started == nullptr || started->child <= 0) {
    if (!answer && !ended) ::kill(keeper, SIGKILL);  // hung: the guardian stops on it
    reap_keeper(keeper, kFailedKeeperReapLimit);
    if (started != nullptr) return Error{start_error_text(cmd, *started)};
    return Error{ended ? "process guardian ended before starting the child"
                       : "process guardian did not answer within " + std::to_string(kStartAnswerLimit.count()) + "s"};
  }

  Sidecar sidecar;
  sidecar.child = std::make_unique<PosixChild>(keeper, static_cast<pid_t>(started->child), std::exchange(fds.in[1], -1),
                                               std::exchange(fds.control[0], -1));
  sidecar.events = std::make_shared<PosixEvents>(std::exchange(fds.out[0], -1), std::exchange(fds.err[0], -1),
                                                 std::exchange(fds.status[0], -1));
  return sidecar;
}

}  // namespace nestora::platform
