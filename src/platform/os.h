// Small OS services the shell needs at start-up and exit.
#pragma once

#include <cstddef>
#include <filesystem>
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

// Console interrupts and termination requests. `prepare_interrupts` runs first thing in
// main(), before any thread starts, so that every thread inherits the same signal mask.
void prepare_interrupts();

enum class Interrupt { CtrlC, Terminate, HangUp };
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
  explicit InterruptWaiter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nestora::platform
