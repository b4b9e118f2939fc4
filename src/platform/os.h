// Small OS services the shell needs at start-up and exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/result.h"

namespace nestora::platform {

// Fills `out` from the operating system's cryptographic random generator.
Result<void> os_random(std::span<unsigned char> out);

// The current user's profile folder: the user-profile known folder on Windows; $HOME on
// POSIX, or the password database's home when HOME is unset. Empty when unknown.
std::optional<std::filesystem::path> user_profile_folder();

// The environment variable `name` as UTF-8 text; nothing when it is unset or its value is
// not valid Unicode (ill-formed UTF-8 on POSIX, a lone surrogate on Windows). Windows keeps
// the environment in UTF-16, where getenv would hand back the ANSI code page's reading.
std::optional<std::string> environment_utf8(const std::string& name);

// Console interrupts and termination requests. `prepare_interrupts` runs first thing in
// main(), before any thread starts, so that every thread inherits the same signal mask.
void prepare_interrupts();

// SessionEnd: the user signs out or the system shuts down (Windows: WM_ENDSESSION).
enum class Interrupt { CtrlC, Terminate, HangUp, SessionEnd };
std::string interrupt_name(Interrupt which);

class InterruptWaiter {
 public:
  // Registers for the interrupt; an error means it cannot be caught on this run.
  static Result<InterruptWaiter> open();
  InterruptWaiter(InterruptWaiter&& other) noexcept;
  InterruptWaiter& operator=(InterruptWaiter&&) = delete;
  ~InterruptWaiter();
  // Blocks until an interrupt arrives, or returns nothing when `stop` is requested.
  std::optional<Interrupt> wait(std::stop_token stop);

 private:
  struct Impl;
  explicit InterruptWaiter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Hands memory the allocator keeps free back to the system, after a burst that needed much
// of it for a short while. The allocator would otherwise keep it for the life of the process.
void release_unused_memory();

// Sets the allocator up for a program that mostly waits: before any thread exists. On Linux
// glibc gives threads malloc arenas of their own (up to eight per core), each keeping memory
// of its own; the tray's threads share two, unless the user chose otherwise
// (MALLOC_ARENA_MAX, GLIBC_TUNABLES). Nothing to do on Windows.
void prepare_memory();

// Hands `url` to the system's opener (xdg-open on Linux) and waits up to `wait` for its word:
// an opener that fails (no browser, no handler) is an error; one still busy when the wait
// ends counts as done. Returns the opener's name, or nothing when the system has none to
// offer. An error reads "<opener>: <the OS's text or its exit status>". It may block for
// `wait`: call it from a task thread.
Result<std::optional<std::string>> open_with_system(const std::string& url,
                                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

// Who listens on a TCP port of the loopback interface (127.0.0.1, or every address). The
// local services' ports are fixed: with two users signed in, the first user's services hold
// them and the second user's calls would reach them.
struct PortListener {
  bool found = false;      // nothing listens: a call is refused as usual
  bool same_user = true;   // the listening process runs as the user this program runs as
  std::string account;     // the listener's account when it is another one; may be empty
};
// An error when the OS's table cannot be read; the caller then cannot tell.
Result<PortListener> loopback_port_listener(std::uint16_t port);

}  // namespace nestora::platform
