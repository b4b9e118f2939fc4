// The guardian's side of a sidecar: everything here runs after fork() in a copy of the
// multi-threaded shell, so it sticks to async-signal-safe system calls and static buffers.
#include "platform/linux/tree_guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nestora::platform::posix {
namespace {

// Points stdin, stdout and stderr at /dev/null (closes them if it cannot be opened), so this
// process no longer holds the pipes it inherited. Async-signal-safe.
void standard_streams_to_null() {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0) {
      dup2(null_fd, fd);
    } else {
      close(fd);
    }
  }
  if (null_fd > 2) close(null_fd);
}

// ---- finding the descendants ----
//
// The quick way reads /proc/<pid>/task/<tid>/children, which touches only the tree. Kernels
// built without those files get a walk over every process's /proc/<pid>/stat instead.

constexpr std::int32_t kPidLimit = 1 << 22;  // PID_MAX_LIMIT on 64-bit
constexpr int kMaxEntries = 1 << 16;
// Without a SIGCHLD for this long during a stop, the tree is walked again.
constexpr int kQuietMs = 20;

struct Entry {
  std::int32_t pid;
  std::int32_t ppid;
  char state;
};

// In .bss: untouched pages cost nothing in the shell, and the guardian gets them fresh.
Entry g_entries[kMaxEntries];
std::int32_t g_found[kMaxEntries];
std::uint64_t g_marked[kPidLimit / 64];

bool marked(std::int32_t pid) { return pid > 0 && pid < kPidLimit && (g_marked[pid >> 6] >> (pid & 63) & 1u) != 0; }
void mark(std::int32_t pid) {
  if (pid > 0 && pid < kPidLimit) g_marked[pid >> 6] |= std::uint64_t{1} << (pid & 63);
}
void unmark(std::int32_t pid) {
  if (pid > 0 && pid < kPidLimit) g_marked[pid >> 6] &= ~(std::uint64_t{1} << (pid & 63));
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// A path built piece by piece in a fixed buffer.
struct PathBuf {
  char text[96];
  int len = 0;
  PathBuf& add(const char* s) {
    while (*s != '\0' && len < static_cast<int>(sizeof text) - 1) text[len++] = *s++;
    text[len] = '\0';
    return *this;
  }
  PathBuf& add(std::int32_t n) {
    char digits[16];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0 && k < 15);
    while (k > 0 && len < static_cast<int>(sizeof text) - 1) text[len++] = digits[--k];
    text[len] = '\0';
    return *this;
  }
};

ssize_t read_retry(int fd, char* buf, std::size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Calls fn(pid) for each numeric entry of the directory at `path`. False when it cannot be
// opened.
template <class Fn>
bool each_numeric_entry(const char* path, Fn fn) {
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, char name[]
      std::uint16_t reclen = 0;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      if (reclen == 0) break;
      const char* name = buf + off + 19;
      off += reclen;
      std::int32_t value = 0;
      bool numeric = name[0] != '\0';
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > kPidLimit) {
          numeric = false;
          break;
        }
        value = value * 10 + (*p - '0');
      }
      if (numeric) fn(value);
    }
  }
  close(dir);
  return true;
}

// Appends the unmarked children of every thread of `pid` to g_found, marking them. False
// when the kernel has no children files.
bool add_children(std::int32_t pid, int* count) {
  PathBuf task_dir;
  task_dir.add("/proc/").add(pid).add("/task");
  bool any_file = false;
  int missing = 0;
  bool listed = each_numeric_entry(task_dir.text, [&](std::int32_t tid) {
    PathBuf file = task_dir;
    file.add("/").add(tid).add("/children");
    int fd = open(file.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) ++missing;
      return;
    }
    any_file = true;
    char buf[4096];
    std::int32_t value = 0;
    bool in_number = false;
    for (ssize_t n; (n = read_retry(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i <= n; ++i) {
        const bool digit = i < n && buf[i] >= '0' && buf[i] <= '9';
        if (digit) {
          value = value * 10 + (buf[i] - '0');
          in_number = true;
        } else if (i < n && in_number) {
          if (!marked(value) && *count < kMaxEntries) {
            mark(value);
            g_found[(*count)++] = value;
          }
          value = 0;
          in_number = false;
        }
      }
    }
    if (in_number && !marked(value) && *count < kMaxEntries) {
      mark(value);
      g_found[(*count)++] = value;
    }
    close(fd);
  });
  // Threads listed but not one children file: the kernel has none. (Only asked of the
  // guardian itself, whose one thread cannot vanish meanwhile.)
  return !listed || any_file || missing == 0;
}

// Parent and state from /proc/<pid>/stat: "pid (comm) S ppid ...". The command name may hold
// spaces and parentheses, so the state follows the last ')'.
bool read_stat(std::int32_t pid, std::int32_t* ppid, char* state) {
  PathBuf path;
  path.add("/proc/").add(pid).add("/stat");
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = read_retry(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return false;
  ssize_t close_paren = -1;
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buf[i] == ')') {
      close_paren = i;
      break;
    }
  }
  if (close_paren < 0 || close_paren + 4 >= n) return false;
  *state = buf[close_paren + 2];
  ssize_t i = close_paren + 4;
  if (buf[i] < '0' || buf[i] > '9') return false;
  std::int32_t value = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) value = value * 10 + (buf[i] - '0');
  *ppid = value;
  return true;
}

// The slow way: every process's parent, then everything that leads back to `self`.
int find_by_scan(std::int32_t self) {
  int count = 0;
  each_numeric_entry("/proc", [&](std::int32_t pid) {
    Entry e{pid, 0, '?'};
    if (count < kMaxEntries && read_stat(pid, &e.ppid, &e.state)) g_entries[count++] = e;
  });
  mark(self);
  // Children usually carry higher pids than their parents, so one ascending pass marks
  // nearly everything; the repeat catches the rest after a pid wrap.
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 0; i < count; ++i) {
      if (!marked(g_entries[i].pid) && marked(g_entries[i].ppid)) {
        mark(g_entries[i].pid);
        changed = true;
      }
    }
  }
  int found = 0;
  for (int i = 0; i < count; ++i) {
    const Entry& e = g_entries[i];
    if (e.pid != self && marked(e.pid) && e.state != 'Z' && e.state != 'X') g_found[found++] = e.pid;
  }
  for (int i = 0; i < count; ++i) unmark(g_entries[i].pid);
  unmark(self);
  return found;
}

// SIGKILLs every descendant of `self`. A parent is killed only after its children have been
// read, so that they are not re-parented out of reach of this walk first.
bool g_scan_only = false;  // read by the guardian in its own copy after the fork

void kill_descendants(std::int32_t self) {
  bool& scan_only = g_scan_only;
  int count = 0;
  if (!scan_only) {
    mark(self);
    if (add_children(self, &count)) {
      for (int i = 0; i < count; ++i) {
        add_children(g_found[i], &count);
        kill(g_found[i], SIGKILL);
      }
    } else {
      scan_only = true;
    }
    for (int i = 0; i < count; ++i) unmark(g_found[i]);
    unmark(self);
  }
  if (scan_only) {
    count = find_by_scan(self);
    for (int i = 0; i < count; ++i) kill(g_found[i], SIGKILL);
  }
}

void write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

EndStatus end_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

void send_record(int fd, GuardianRecord rec) {
  for (;;) {
    ssize_t n = send(fd, &rec, sizeof rec, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// The loop both processes share: a signalfd for SIGCHLD, SIGTERM and SIGHUP, one child of
// their own, and killing and reaping everything below them.
struct Guardian {
  const GuardianLaunch* launch = nullptr;
  pid_t self = 0;
  pid_t child = 0;
  bool child_reaped = false;
  int child_status = 0;
  bool report_child = true;  // the guardian writes its child's status down the status pipe
  int others_reaped = 0;     // descendants reaped other than `child`
  int signals = -1;

  // Reaps every child that has ended; notes (and as the guardian, reports) the own child's
  // status once. Returns false when no child is left at all.
  bool reap() {
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid == 0) return true;
      if (pid < 0) {
        if (errno == EINTR) continue;
        return errno != ECHILD;
      }
      if (pid != child || child_reaped) {
        ++others_reaped;
        continue;
      }
      child_reaped = true;
      child_status = status;
      if (!report_child) continue;
      const GuardianRecord rec = encode(ExitedRecord{end_status(status)});
      write_all(launch->status, &rec, sizeof rec);
    }
  }

  // Returns true when SIGTERM or SIGHUP was among the signals read.
  bool drain_signals() {
    bool stop = false;
    signalfd_siginfo info[8];
    for (;;) {
      ssize_t n = read(signals, info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
        if (info[i].ssi_signo == SIGTERM || info[i].ssi_signo == SIGHUP) stop = true;
      }
    }
    return stop;
  }

  // Kills every descendant and reaps them all. True when some outlived the deadline.
  bool sweep() {
    const std::int64_t deadline = now_ms() + kStopDeadlineMs;
    kill_descendants(self);
    // Whatever was re-parented here while the walk ran.
    kill_descendants(self);
    // Every process killed above ends with a SIGCHLD here: directly, or when its zombie is
    // re-parented to this subreaper. A quiet spell therefore means something was missed
    // (forked after the walk read its parent), and only then is /proc walked again.
    while (reap()) {
      if (now_ms() >= deadline) return true;
      pollfd p{signals, POLLIN, 0};
      if (poll(&p, 1, kQuietMs) == 0) kill_descendants(self);
      drain_signals();
    }
    return false;
  }

  [[noreturn]] void stop_tree(bool answer) {
    const bool survivors = sweep();
    if (answer) send_record(launch->control, encode(StoppedRecord{survivors}));
    _exit(survivors ? kGuardianSurvivors : kGuardianOk);
  }

  [[noreturn]] void fail_start(GuardianStage stage, int err) {
    send_record(launch->control, encode(StartedRecord{0, err, stage}));
    _exit(1);
  }

  // The own signals' dispositions and mask back to the defaults, SIGPIPE ignored, and the
  // three that the loop reads blocked for the signalfd.
  static void reset_signals(sigset_t* watched) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    struct sigaction ign = dfl;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    sigemptyset(watched);
    sigaddset(watched, SIGCHLD);
    sigaddset(watched, SIGTERM);
    sigaddset(watched, SIGHUP);
    sigprocmask(SIG_SETMASK, watched, nullptr);
  }
};

// Moves the fds the guardian keeps above 2, puts the child's three pipe ends on 0, 1 and 2,
// and closes everything else, so no other pipe of the shell (above all another guardian's
// control socket) is held open by this process or the sidecar.
void arrange_fds(const GuardianLaunch& l, int* control, int* status) {
  int in = fcntl(l.child_stdin, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(l.child_stdout, F_DUPFD_CLOEXEC, 3);
  int err = fcntl(l.child_stderr, F_DUPFD_CLOEXEC, 3);
  *control = fcntl(l.control, F_DUPFD_CLOEXEC, 3);
  *status = fcntl(l.status, F_DUPFD_CLOEXEC, 3);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);

  int lo = *control < *status ? *control : *status;
  int hi = *control < *status ? *status : *control;
  auto close_range_or_loop = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    rlimit lim{};
    unsigned top = 65536;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < top) {
      top = static_cast<unsigned>(lim.rlim_cur);
    }
    if (last >= top) last = top - 1;
    for (unsigned fd = first; fd <= last; ++fd) close(static_cast<int>(fd));
  };
  close_range_or_loop(3, static_cast<unsigned>(lo) - 1);
  close_range_or_loop(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1);
  close_range_or_loop(static_cast<unsigned>(hi) + 1, ~0u);
}

}  // namespace

void use_process_table_scan(bool on) { g_scan_only = on; }

namespace {

[[noreturn]] void guardian_main(const GuardianLaunch& launch) noexcept {
  Guardian g;
  g.launch = &launch;
  g.self = getpid();
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("nestora-guard"), 0, 0, 0);

  sigset_t watched;
  Guardian::reset_signals(&watched);

  // Its own process group: the terminal's Ctrl+C goes to the shell, which then stops the
  // tree in order, instead of to the guardian and the sidecar behind the shell's back.
  setpgid(0, 0);

  GuardianLaunch fixed = launch;
  arrange_fds(launch, &fixed.control, &fixed.status);
  g.launch = &fixed;

  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) g.fail_start(kStageSubreaper, errno);
  g.signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g.signals < 0) g.fail_start(kStageSignals, errno);

  int exec_report[2];
  if (pipe2(exec_report, O_CLOEXEC) != 0) g.fail_start(kStagePipe, errno);
  pid_t child = fork();
  if (child < 0) g.fail_start(kStageFork, errno);
  if (child == 0) {
    // The sidecar: dies with the guardian, starts with a clean signal state.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != g.self) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(launch.program, launch.argv, launch.envp);
    int err = errno;
    write_all(exec_report[1], &err, sizeof err);
    _exit(127);
  }
  g.child = child;
  close(exec_report[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(exec_report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g.fail_start(kStageExec, exec_errno);
  }

  // Only the sidecar and its descendants may hold its output pipes, so the shell sees them
  // end when the tree is gone.
  standard_streams_to_null();

  send_record(fixed.control, encode(StartedRecord{child, 0, kStageNone}));

  pollfd fds[2] = {{fixed.control, POLLIN, 0}, {g.signals, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 2, 500);
    // A different parent means the keeper has gone (its death signal may have been missed
    // while this process was being set up).
    if (getppid() != launch.parent) g.stop_tree(false);
    if (r < 0) continue;
    if (fds[1].revents != 0) {
      if (g.drain_signals()) g.stop_tree(false);
      g.reap();
    }
    if (fds[0].revents != 0) {
      char request = 0;
      ssize_t n = recv(fixed.control, &request, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) g.stop_tree(false);  // the shell closed its end or died
      if (request == kStopRequest) g.stop_tree(true);
    }
  }
}

// Ends this process the way the guardian ended, so the shell reads the same status it
// would have read from the guardian itself.
[[noreturn]] void end_like(int status) {
  if (!WIFSIGNALED(status)) _exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), sig);
  _exit(128 + sig);  // a signal whose default is not to end the process
}

}  // namespace

void keeper_main(const GuardianLaunch& launch) noexcept {
  Guardian k;
  k.launch = &launch;
  k.self = getpid();
  k.report_child = false;  // the guardian reports the sidecar's status; this one has no say
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("nestora-keeper"), 0, 0, 0);

  // The shell's handlers and blocked signals mean nothing here.
  sigset_t watched;
  Guardian::reset_signals(&watched);
  setpgid(0, 0);  // out of the terminal's reach, as the guardian below

  // The sidecar's pipe ends on 0, 1 and 2 until the guardian has them.
  GuardianLaunch fixed = launch;
  arrange_fds(launch, &fixed.control, &fixed.status);
  fixed.child_stdin = 0;
  fixed.child_stdout = 1;
  fixed.child_stderr = 2;
  fixed.parent = k.self;
  k.launch = &fixed;

  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) k.fail_start(kStageSubreaper, errno);
  k.signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (k.signals < 0) k.fail_start(kStageSignals, errno);

  pid_t guardian = fork();
  if (guardian < 0) k.fail_start(kStageFork, errno);
  if (guardian == 0) {
    // SIGTERM, which the guardian reads as "stop the tree", the moment the keeper dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != fixed.parent) _exit(1);
    guardian_main(fixed);
  }
  k.child = guardian;

  // Only the status pipe stays: the shell must see the control socket end with the
  // guardian, and the sidecar's pipes end with the sidecar's tree.
  close(fixed.control);
  standard_streams_to_null();

  pollfd p{k.signals, POLLIN, 0};
  while (!k.child_reaped) {
    int r = poll(&p, 1, 500);
    // A different parent means the shell has gone, whatever else holds its pipes.
    if (getppid() != launch.parent) k.stop_tree(false);
    if (r <= 0) continue;
    if (k.drain_signals()) k.stop_tree(false);
    k.reap();
  }

  // The guardian has ended. After a stop it leaves nothing, but killed outright it leaves
  // the whole tree here: the only children this process can have came through it.
  k.sweep();
  const int status = k.child_status;
  if (k.others_reaped > 0 || WIFSIGNALED(status)) {
    const GuardianRecord rec = encode(SweptRecord{k.others_reaped, end_status(status)});
    write_all(fixed.status, &rec, sizeof rec);
  }
  end_like(status);
}

}  // namespace nestora::platform::posix
