#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/os.h"
#include "platform/target.h"

extern char** environ;

namespace nestora::platform {

namespace {

// Shared by prepare_interrupts and InterruptWaiter::open, because a signalfd only receives signals
// that are blocked; a signal missing from the mask would still take its default action.
sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<void> os_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked for, so each round continues at the filled
    // offset: if a 600-byte request first yields 256, the next call asks for 344.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    filled += static_cast<std::size_t>(n);
  }
  return ok();
}

std::optional<std::filesystem::path> user_profile_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    // A HOME that is set but empty means no folder; the password database is consulted only when
    // HOME is unset.
    if (*home == '\0') return std::nullopt;
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit, and 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry is not an error for getpwuid_r: it returns 0 and leaves found null, so
  // both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::string> environment_utf8(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Call this before other threads start: a new thread inherits its creator's mask, and one started
// earlier would keep these signals unblocked.
void prepare_interrupts() {
  // Taken through a signalfd by the interrupt task; blocked everywhere else so that no
  // thread is killed by the default action before the ordered exit has run.
  sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed console must not kill us on a write.
  ::signal(SIGPIPE, SIG_IGN);
}

std::string interrupt_name(Interrupt which) {
  switch (which) {
    case Interrupt::CtrlC: return "SIGINT";
    case Interrupt::Terminate: return "SIGTERM";
    case Interrupt::HangUp: return "SIGHUP";
    case Interrupt::SessionEnd: return "session end";
  }
  return "signal";
}

struct InterruptWaiter::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Result<InterruptWaiter> InterruptWaiter::open() {
  sigset_t set = interrupt_set();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return InterruptWaiter(std::move(impl));
}

InterruptWaiter::InterruptWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptWaiter::InterruptWaiter(InterruptWaiter&& other) noexcept = default;
InterruptWaiter::~InterruptWaiter() = default;

// Blocks until an interrupt arrives or stop is requested; empty means stopped, failed, or called
// on a moved-from waiter.
std::optional<Interrupt> InterruptWaiter::wait(std::stop_token stop) {
  if (!impl_) return std::nullopt;
  const int fd = impl_->fd;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::nullopt;
  std::optional<Interrupt> result;
  {
    // The eventfd turns a stop request into something poll can see. The enclosing block matters:
    // destroying the callback waits for a running one to finish, so wake is closed only when
    // nothing can write to it.
    std::stop_callback on_stop(stop, [wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the wake descriptor, so a signal that is ready together with a stop request
      // is still reported.
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        switch (info.ssi_signo) {
          case SIGINT: result = Interrupt::CtrlC; break;
          case SIGTERM: result = Interrupt::Terminate; break;
          // Only SIGHUP is left of the three signals in the set.
          default: result = Interrupt::HangUp; break;
        }
        break;
      }
      if (fds[1].revents & POLLIN) break;
    }
  }
  ::close(wake);
  return result;
}

namespace {

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts a helper program detached from our signal set-up: the shell blocks its interrupt
// signals and ignores SIGPIPE, neither of which a child should inherit.
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the helper the leader of a new process group, so a Ctrl+C typed at the terminal
  // for the shell's group does not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return Error{std::strerror(rc)};
  return pid;
}

}  // namespace

Result<std::optional<std::string>> open_with_system(const std::string& url, std::chrono::milliseconds wait) {
  auto opener = find_in_path("xdg-open");
  if (!opener) return std::optional<std::string>();
  auto pid = spawn_detached(*opener, {url});
  if (!pid) return Error{"xdg-open: " + pid.error_text()};
  // xdg-open hands the address over and returns; its status is the only word of a failure
  // (no browser, a broken handler). Where it runs the browser in the foreground itself, it
  // is still running when the wait ends, which counts as handed over. The reaper outlives
  // the wait and collects the status whenever it comes.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([p = *pid, outcome] {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(p, &status, 0)) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(outcome->mu);
    outcome->status = r < 0 ? 0 : status;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_for(lock, wait, [&] { return outcome->status.has_value(); })) {
    return std::optional<std::string>("xdg-open");
  }
  const int status = *outcome->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::optional<std::string>("xdg-open");
  if (WIFSIGNALED(status)) return Error{"xdg-open: ended by signal " + std::to_string(WTERMSIG(status))};
  return Error{"xdg-open: exit status " + std::to_string(WEXITSTATUS(status))};
}

namespace {

// One listening socket of /proc/net/tcp or tcp6 on `port` whose address takes loopback
// connections to 127.0.0.1; its owner's uid.
std::optional<uid_t> listener_in(const char* table, std::uint16_t port, bool v6, bool& readable) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  readable = true;
  std::string line;
  std::getline(in, line);  // the column heads
  constexpr const char* kListen = "0A";
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    const std::string addr = local.substr(0, colon);
    // The kernel writes each 32-bit word in host order: 127.0.0.1 is 0100007F here.
    bool takes_loopback;
    if (!v6) {
      const unsigned long a = std::strtoul(addr.c_str(), nullptr, 16);
      takes_loopback = a == 0 || (a & 0xff) == 127;
    } else {
      // :: (every address, IPv4 too unless v6only) and ::ffff:127.x.x.x.
      takes_loopback = addr == std::string(32, '0') ||
                       (addr.compare(0, 16, std::string(16, '0')) == 0 && addr.compare(16, 8, "FFFF0000") == 0 &&
                        addr.compare(30, 2, "7F") == 0);
    }
    if (takes_loopback) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::string account_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

Result<PortListener> loopback_port_listener(std::uint16_t port) {
  bool readable = false;
  auto uid = listener_in("/proc/net/tcp", port, false, readable);
  if (!uid) uid = listener_in("/proc/net/tcp6", port, true, readable);
  if (!readable) return Error{"/proc/net/tcp: cannot be read"};
  PortListener listener;
  if (!uid) return listener;
  listener.found = true;
  listener.same_user = *uid == ::geteuid();
  if (!listener.same_user) listener.account = account_name(*uid);
  return listener;
}

void release_unused_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void prepare_memory() {
#if defined(__GLIBC__)
  // An idle tray keeps about half a MiB less this way; its threads allocate little once
  // started (the relay reuses its buffers), so sharing arenas costs them nothing measurable.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool chosen = std::getenv("MALLOC_ARENA_MAX") != nullptr ||
                      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr);
  if (!chosen) ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace nestora::platform
