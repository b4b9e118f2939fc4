// The process guardian: a small process that makes itself a child subreaper, starts the
// sidecar, relays the sidecar's exit status, and on request — or as soon as the shell is
// gone, however it ended — kills every process below it.
//
// Being a subreaper is what makes the tree stop complete: whatever a descendant does
// (double fork, setsid, a new process group), when its parent dies it is re-parented to the
// guardian, never to init, so a walk over the guardian's descendants finds it.
//
// That leaves the guardian itself: killed outright, its descendants would go to init. So the
// shell does not fork the guardian directly but a keeper, which forks the guardian and does
// nothing else. The keeper is a subreaper too, and its only child is the guardian, so when
// the guardian dies everything the keeper inherits is the sidecar's tree and nothing else:
// it kills and reaps all of it, reports the count on the status pipe, and ends the way the
// guardian ended. The guardian in turn watches the keeper (parent-death signal and parent
// pid), and the keeper watches the shell, so no single death leaves the tree behind. The
// shell itself stays an ordinary parent: it inherits nobody's orphans.
//
//   shell ─ keeper ─ guardian ─ sidecar ─ ...
//
// Both run in a fork of a multi-threaded process, so everything they do after the fork is
// limited to async-signal-safe calls: raw system calls, fixed buffers, no allocation, no
// exceptions, no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <variant>

namespace nestora::platform::posix {

enum GuardianStage : std::int32_t {
  kStageNone = 0,
  kStageSubreaper = 1,
  kStageSignals = 2,
  kStagePipe = 3,
  kStageFork = 4,
  kStageExec = 5,
};

// What the guardian and its keeper tell the shell. The answers on the control socket:
//   StartedRecord  the child runs (or could not be started), once, first
//   StoppedRecord  the answer to a stop request
// and down the status pipe, which the output channel reads:
//   ExitedRecord   the child ended
//   SweptRecord    from the keeper, after the guardian died: the tree it swept

// How a process ended: its exit code, or the signal that ended it.
struct EndStatus {
  bool by_signal = false;
  std::int32_t value = 0;
};
struct StartedRecord {
  std::int32_t child = 0;  // the child's pid; 0 when the start failed
  std::int32_t error = 0;  // the errno of the failed step
  GuardianStage stage = kStageNone;
};
struct ExitedRecord {
  EndStatus child;
};
struct StoppedRecord {
  bool survivors = false;  // some processes outlived the stop deadline
};
struct SweptRecord {
  std::int32_t swept = 0;  // processes the keeper ended
  EndStatus guardian;
};
// std::monostate: a record of a kind the shell does not know.
using GuardianMessage = std::variant<std::monostate, StartedRecord, ExitedRecord, StoppedRecord, SweptRecord>;

// The form the records travel in: four integers, written and read whole. Only encode() and
// decode() know the meaning of its fields; the encoders are async-signal-safe.
struct GuardianRecord {
  std::int32_t tag = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t c = 0;
};

namespace wire {
enum Tag : std::int32_t { kStarted = 'S', kExited = 'X', kStopped = 'D', kSwept = 'W' };
}  // namespace wire

constexpr GuardianRecord encode(const StartedRecord& r) noexcept { return {wire::kStarted, r.child, r.error, r.stage}; }
constexpr GuardianRecord encode(const ExitedRecord& r) noexcept {
  return {wire::kExited, r.child.by_signal ? 1 : 0, r.child.value, 0};
}
constexpr GuardianRecord encode(const StoppedRecord& r) noexcept { return {wire::kStopped, r.survivors ? 1 : 0, 0, 0}; }
constexpr GuardianRecord encode(const SweptRecord& r) noexcept {
  return {wire::kSwept, r.swept, r.guardian.by_signal ? 1 : 0, r.guardian.value};
}

constexpr GuardianMessage decode(const GuardianRecord& rec) noexcept {
  switch (rec.tag) {
    case wire::kStarted: return StartedRecord{rec.a, rec.b, static_cast<GuardianStage>(rec.c)};
    case wire::kExited: return ExitedRecord{EndStatus{rec.a != 0, rec.b}};
    case wire::kStopped: return StoppedRecord{rec.a != 0};
    case wire::kSwept: return SweptRecord{rec.a, EndStatus{rec.b != 0, rec.c}};
    default: return std::monostate{};
  }
}

// Sent by the shell on the control socket to stop the tree.
inline constexpr char kStopRequest = 'K';

// How long the guardian keeps killing and reaping before it gives up on survivors.
inline constexpr int kStopDeadlineMs = 5000;

// Guardian exit codes.
inline constexpr int kGuardianOk = 0;
inline constexpr int kGuardianSurvivors = 2;

struct GuardianLaunch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int child_stdin = -1;   // read end, becomes the child's fd 0
  int child_stdout = -1;  // write end, becomes the child's fd 1
  int child_stderr = -1;  // write end, becomes the child's fd 2
  int control = -1;       // the guardian's end of the control socket
  int status = -1;        // write end of the status pipe
  pid_t parent = 0;       // the process forking this one; a different parent means it is gone
};

// Runs in the child the shell forks: becomes the keeper, which forks the guardian. Never
// returns.
[[noreturn]] void keeper_main(const GuardianLaunch& launch) noexcept;

// For tests: keepers and guardians started from now on find descendants by reading every process's
// /proc/<pid>/stat, as they do on kernels built without the per-thread children files.
void use_process_table_scan(bool on);

}  // namespace nestora::platform::posix
