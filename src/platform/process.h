// Child processes: the sidecar spawner with piped output events, and stopping a whole
// process tree. One header, one implementation file per OS (process_posix.cpp, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace nestora::platform {

// One event of a child's output, in the order it happened.
struct OutputEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string data;            // a line's raw bytes without its line end, or the error text
  std::optional<int> code;     // Terminated: exit code, when it exited
  std::optional<int> signal;   // Terminated: signal number, when a signal ended it (POSIX)
};

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Blocks for the next event; empty once the channel has closed after the last event.
  virtual std::optional<OutputEvent> next() = 0;
};

// A started child. Dropping the handle closes the child's stdin but does not stop it.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual std::uint32_t pid() const = 0;
  // Ends the process itself (not its children).
  virtual Result<void> kill() = 0;
  virtual Result<void> write_stdin(std::string_view bytes) = 0;
  // The kill operation's name, as the stop records name it.
  static constexpr const char* kKillName = "child.kill()";
};

struct SidecarCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to (or replacing in) the shell's environment, for this child only.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Sidecar {
  std::unique_ptr<ChildHandle> child;
  std::shared_ptr<EventChannel> events;
};

// Starts `cmd` with stdin, stdout and stderr piped and no console window.
Result<Sidecar> spawn_sidecar(const SidecarCommand& cmd);

}  // namespace nestora::platform
