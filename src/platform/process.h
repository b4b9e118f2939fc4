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
  enum class Kind {
    Stdout,
    Stderr,
    Error,
    // What watched the child's process tree died before the child did; the processes left in
    // the tree were ended. Comes before the Error and Terminated events that follow from it.
    Swept,
    Terminated,
  };
  Kind kind = Kind::Stdout;
  std::string data;           // a line's raw bytes without its line end, or the error text;
                              // Swept: how the watcher ended ("signal: 9", "exit status: 1")
  std::optional<int> code;    // Terminated: exit code, when it exited
  std::optional<int> signal;  // Terminated: signal number, when a signal ended it (POSIX)
  std::size_t count = 0;      // Swept: processes ended
};

// The longest line delivered whole. A longer one keeps its first kMaxLineBytes bytes (a few
// fewer where the cut would split a UTF-8 character), followed by kCutMarkerStart, the
// number of bytes left out, and kCutMarkerEnd: "xxx …[truncated 134464 bytes]". The rest of it
// is counted and thrown away as it arrives, never held.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::string_view kCutMarkerStart = " \xE2\x80\xA6[truncated ";  // " …[truncated "
inline constexpr std::string_view kCutMarkerEnd = " bytes]";

// Events in the order they happened, the lines' bytes kept together in one buffer: a read of
// a thousand lines is a few allocations, not one per line.
class OutputBatch {
 public:
  struct Entry {
    OutputEvent::Kind kind;
    std::size_t begin;  // Stdout, Stderr: the line's bytes are text()[begin, end);
    std::size_t end;    // any other kind: the event is others()[begin]
  };

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  static bool is_line(const Entry& e) {
    return e.kind == OutputEvent::Kind::Stdout || e.kind == OutputEvent::Kind::Stderr;
  }
  std::string_view line(const Entry& e) const { return std::string_view(text_).substr(e.begin, e.end - e.begin); }
  const OutputEvent& other(const Entry& e) const { return others_[e.begin]; }
  // The entry as an event of its own.
  OutputEvent event(const Entry& e) const {
    if (!is_line(e)) return others_[e.begin];
    OutputEvent ev;
    ev.kind = e.kind;
    ev.data.assign(line(e));
    return ev;
  }

  void add_line(OutputEvent::Kind kind, std::string_view bytes) {
    const std::size_t begin = text_.size();
    text_.append(bytes);
    entries_.push_back(Entry{kind, begin, text_.size()});
  }
  // Many lines of one read cost one copy: add_text() copies the read and tells where it
  // starts in text(), and add_range() adds a line that lies in it.
  std::size_t add_text(std::string_view bytes) {
    const std::size_t begin = text_.size();
    text_.append(bytes);
    return begin;
  }
  void add_range(OutputEvent::Kind kind, std::size_t begin, std::size_t end) {
    entries_.push_back(Entry{kind, begin, end});
  }
  void add(OutputEvent event) {
    if (event.kind == OutputEvent::Kind::Stdout || event.kind == OutputEvent::Kind::Stderr) {
      add_line(event.kind, event.data);
      return;
    }
    entries_.push_back(Entry{event.kind, others_.size(), others_.size()});
    others_.push_back(std::move(event));
  }
  // Empties the batch. Room for an ordinary read is kept; what a burst needed more is given
  // back.
  void clear() {
    constexpr std::size_t kKeepEntries = 8192, kKeepText = 1 << 20;
    if (entries_.capacity() > kKeepEntries) std::vector<Entry>().swap(entries_);
    if (text_.capacity() > kKeepText) std::string().swap(text_);
    entries_.clear();
    text_.clear();
    others_.clear();
  }
  void swap(OutputBatch& other) noexcept {
    entries_.swap(other.entries_);
    text_.swap(other.text_);
    others_.swap(other.others_);
  }

 private:
  std::vector<Entry> entries_;
  std::string text_;
  std::vector<OutputEvent> others_;
};

// Lines end at LF, at CR, or at CR LF taken as one end. A last line without an end is
// delivered when the stream ends. After Terminated the channel is closed.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Blocks for the next event; empty once the channel has closed after the last event.
  virtual std::optional<OutputEvent> next() = 0;
  // Blocks until an event is ready, then hands over, in `out` (emptied first), every event
  // that is ready by then: all the lines of a read at once. False, with `out` empty, once the
  // channel has closed after the last event.
  virtual bool next_batch(OutputBatch& out) {
    out.clear();
    auto ev = next();
    if (!ev) return false;
    out.add(std::move(*ev));
    return true;
  }
};

// How a stop of the whole process tree went.
struct TreeStop {
  enum class Outcome {
    Succeeded,   // the child and every process it started are gone
    NotStarted,  // the stop could not be started; `detail` says why
    Failed,      // the stop ran but did not confirm; `detail` is the status it ended with
  };
  Outcome outcome = Outcome::Succeeded;
  std::string detail;
};

// A started child. Dropping the handle closes the child's stdin but does not stop it.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual std::uint32_t pid() const = 0;
  // Ends the process itself (not its children). On Windows it ends the job the child runs in
  // instead, the child and everything it started, and returns when they are gone (bounded).
  virtual Result<void> kill() = 0;
  virtual Result<void> write_stdin(std::string_view bytes) = 0;
  // Ends the child together with every process it started, including those that left its
  // session or were orphaned, and returns when they are gone (bounded).
  virtual TreeStop stop_tree() { return {TreeStop::Outcome::NotStarted, "this child cannot stop its process tree"}; }
};

// How this OS stops a whole process tree (stop_tree), for the records written about it.
enum class TreeStopMechanism {
  Guardian,  // POSIX: the process guardian that watches the child's tree ends every member
  Taskkill,  // Windows: taskkill /T over the child's tree, then the job it runs in
};
TreeStopMechanism tree_stop_mechanism();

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

// Starts `cmd` with stdin, stdout and stderr piped and no console window. The child and
// whatever it starts are stopped when the shell process ends, however it ends.
Result<Sidecar> spawn_sidecar(const SidecarCommand& cmd);

}  // namespace nestora::platform
