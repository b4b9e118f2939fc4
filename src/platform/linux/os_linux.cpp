#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "platform/os.h"

namespace nestora::platform {

namespace {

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
    if (*home == '\0') return std::nullopt;
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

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
  }
  return "signal";
}

Result<InterruptWaiter> InterruptWaiter::open() {
  sigset_t set = interrupt_set();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  return InterruptWaiter(fd);
}

InterruptWaiter::InterruptWaiter(InterruptWaiter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InterruptWaiter::~InterruptWaiter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Interrupt> InterruptWaiter::wait(std::stop_token stop) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::nullopt;
  std::optional<Interrupt> result;
  {
    std::stop_callback on_stop(stop, [wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        switch (info.ssi_signo) {
          case SIGINT: result = Interrupt::CtrlC; break;
          case SIGTERM: result = Interrupt::Terminate; break;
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

void release_unused_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace nestora::platform
