// The logger's writer threads: lines queued for one output (the console, the daily files) and
// the thread that writes them there. For the core layer and its tests; callers log through
// core/log.h.
//
// A caller never waits for an output: a full queue drops the new line. The writer thread is
// not woken for every relayed line: lines pushed as a run gather until a quarter of the
// queue's bound (at most kWakeBytes) is queued, or the first of them has waited `gather`, so a
// burst of lines costs a few wake-ups and a single line still reaches its output soon. A
// record pushed on its own is written at once: the shell's records are few, and one on the
// console must not fall behind what the program prints there itself. flush() and stop() wait
// within a deadline, and a writer stuck in its output is given up rather than waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/log_format.h"
#include "core/result.h"

namespace nestora::logging {

// Where a writer thread puts its text. Called on that thread only.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::int64_t day, std::string_view text) = 0;
  // After a burst: hand memory the allocator keeps back to the system.
  virtual void release_memory() {}
};

class ConsoleOutput final : public Output {
 public:
  // An empty `writer` writes the bytes as they are and flushes the stream after each text.
  ConsoleOutput(std::FILE* console, ConsoleWriter writer) : console_(console), writer_(std::move(writer)) {}
  void write(std::int64_t day, std::string_view text) override;

 private:
  std::FILE* const console_;
  const ConsoleWriter writer_;
};

// The daily files: the first text of a new UTC day opens that day's file.
class FileOutput final : public Output {
 public:
  FileOutput(std::filesystem::path dir, std::string prefix, FileSystem files)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), files_(std::move(files)) {}

  // Opens the file of `day` and points the plain log name at it. The error keeps the kind of
  // the file system's error.
  Result<void> open_day(std::int64_t day);
  void write(std::int64_t day, std::string_view text) override;
  void release_memory() override;

 private:
  const std::filesystem::path dir_;
  const std::string prefix_;
  const FileSystem files_;
  std::unique_ptr<LogFile> file_;
  std::int64_t file_day_ = std::numeric_limits<std::int64_t>::min();
};

// Lines gather until this much is queued (or a quarter of the queue's byte bound, when that
// is less) before the writer is woken for them.
inline constexpr std::size_t kWakeBytes = 1 << 20;
// ...or until the first of them has waited this long.
inline constexpr std::chrono::milliseconds kGather{4};

// After a large batch, the writer gives memory back once it has had nothing to do this long.
inline constexpr std::chrono::milliseconds kReleaseAfter{250};

struct QueueLimits {
  std::size_t lines;
  std::size_t bytes;
  std::chrono::milliseconds gather = kGather;
  std::chrono::milliseconds release_after = kReleaseAfter;
};

// Lines queued for one output and the thread that writes them there. The thread shares its
// state, so one that hangs in a write (a log device that stopped answering, a console nobody
// reads) can be left behind at exit.
class QueueWriter {
 public:
  // `before_write` (tests) runs on the writer thread before it takes each batch. Lines
  // dropped (the queue full, or left in it when stop() gave up) are added to `*dropped`
  // when it is given.
  QueueWriter(std::unique_ptr<Output> output, QueueLimits limits, std::function<void()> before_write,
              std::atomic<std::uint64_t>* dropped);
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;
  // Stops without waiting.
  ~QueueWriter();

  void push(std::int64_t day, std::string_view line) {
    const std::size_t end = line.size();
    const format::DayRun run{0, day};
    push(line, std::span(&end, 1), std::span(&run, 1), true);
  }
  void push(const format::LineRun& lines) { push(lines.text, lines.ends, lines.days, false); }
  // As push(lines), but a large run of one day that fits whole is queued as it is instead of
  // copied: `lines.text` is taken, and a spare buffer (empty, or with old text to write over)
  // is left in its place.
  void push_taking(format::LineRun& lines);

  // Queues lines `text[ends[i-1], ends[i])` under one lock. Each line is judged on its own,
  // in order, as if pushed alone: one that does not fit is dropped, a later smaller one may
  // still fit. `prompt`: written without gathering more. After stop() nothing is queued.
  void push(std::string_view text, std::span<const std::size_t> ends, std::span<const format::DayRun> days,
            bool prompt);

  // Waits until every line accepted so far is written, or until `deadline`. A writer that
  // made no progress since an earlier wait ran out is not waited for again: exit takes the
  // bound once, not once per call.
  void flush(std::chrono::steady_clock::time_point deadline);

  // Writes what it can by `deadline`, then ends the thread; a thread still busy then is
  // left to end on its own, and the lines it had not taken yet are dropped.
  void stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  struct Segment;

  // push() and push_taking(): `taken`, when given, is the run behind text/ends/days, which may
  // be queued as it is.
  void push_run(std::string_view text, std::span<const std::size_t> ends, std::span<const format::DayRun> days,
                bool prompt, format::LineRun* taken);
  static std::string take_spare(State& s);
  static void append(State& s, std::int64_t day, std::string_view bytes);
  static bool take_whole(State& s, format::LineRun& lines);
  static void queue_lines(State& s, std::string_view text, std::span<const std::size_t> ends,
                          std::span<const format::DayRun> days, std::uint64_t* dropped);
  static bool queued(State& s, bool was_empty);
  static void end_burst(State& s, std::unique_lock<std::mutex>& lock);
  static bool enough(const State& s);
  static bool hurry(const State& s);
  static void run(State& s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace nestora::logging
