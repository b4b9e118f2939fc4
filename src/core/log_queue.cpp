// The logger's writer threads and their outputs.
#include "core/log_queue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace nestora::logging {
namespace {

// Written batches' buffers, up to kSpareBufferMax each and kSpareBytes together, are kept for
// the next lines: a stream of lines then reuses the same memory instead of having fresh pages
// faulted in (and zeroed) for every read. Once the writer has had nothing to do for the
// limits' `release_after` since a large batch, the burst is over: only kIdleSpares buffers of
// at most kIdleSpareMax stay, and the allocator gives the rest back, so an idle logger stays
// small.
constexpr std::size_t kSpareBufferMax = 1 << 20;
constexpr std::size_t kSpareBytes = 2 << 20;
constexpr std::size_t kIdleSpares = 2;
constexpr std::size_t kIdleSpareMax = 64 << 10;
// A run this large is queued as it is rather than copied; a smaller one joins the segment
// before it, so that the writer does not make a write of every few lines.
constexpr std::size_t kTakeWholeBytes = 16 << 10;

}  // namespace

// ---- outputs ----

void ConsoleOutput::write(std::int64_t, std::string_view text) {
  if (writer_) {
    writer_(console_, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), console_);
  std::fflush(console_);
}

Result<void> FileOutput::open_day(std::int64_t day) {
  file_.reset();
  file_day_ = std::numeric_limits<std::int64_t>::min();
  const std::filesystem::path path = dir_ / format::day_file_name(prefix_, day);
  if (!files_.open_append) return Error{"open log file " + format::display(path) + ": no file system to open it with"};
  auto opened = files_.open_append(path);
  if (!opened) return wrap("open log file " + format::display(path), opened.error());
  file_ = std::move(*opened);
  file_day_ = day;
  // Texts for the user name the log by its plain prefix; it leads to the day's file. A
  // link that cannot be made costs nothing but that shortcut.
  if (files_.point_link) (void)files_.point_link(dir_ / prefix_, path);
  return ok();
}

void FileOutput::write(std::int64_t day, std::string_view text) {
  // A day whose file cannot be opened loses its lines; the next batch tries again.
  if (day != file_day_ && !open_day(day)) return;
  // A failed write (disk full) loses this text only; the next one tries again.
  (void)file_->write(text);
}

void FileOutput::release_memory() {
  if (files_.release_unused_memory) files_.release_unused_memory();
}

// ---- the queue ----

// Lines of one UTC day, in the order they were queued.
struct QueueWriter::Segment {
  std::int64_t day;
  std::string data;
  bool whole = false;  // a run taken as it was: sized to fit, so nothing is added to it
};

struct QueueWriter::State {
  // How the writer thread waits, so that a caller wakes it only when that changes something.
  enum class Waiting : std::uint8_t {
    No,
    Idle,       // for a first line
    Gathering,  // for more lines, until enough(), or `gather` after the first
  };

  State(std::unique_ptr<Output> o, QueueLimits l, std::function<void()> b, std::atomic<std::uint64_t>* d)
      : output(std::move(o)),
        limits(l),
        wake_lines(std::max<std::size_t>(1, l.lines / 4)),
        wake_bytes(std::max<std::size_t>(1, std::min(kWakeBytes, l.bytes / 4))),
        before_write(std::move(b)),
        dropped(d) {}
  const std::unique_ptr<Output> output;  // touched only by the writer thread
  const QueueLimits limits;
  const std::size_t wake_lines;
  const std::size_t wake_bytes;
  const std::function<void()> before_write;
  std::atomic<std::uint64_t>* const dropped;

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable written_cv;
  std::vector<Segment> queue;       // grows with use: an idle logger holds no slots
  std::vector<std::string> spares;  // buffers of written batches (text and all)
  std::size_t spare_bytes = 0;      // their capacity, at most kSpareBytes
  bool release_due = false;         // a large batch was written since memory was last given back
  std::size_t queued_lines = 0;
  std::size_t queued_bytes = 0;
  std::chrono::steady_clock::time_point first_queued;  // when the queue last stopped being empty
  std::uint64_t accepted = 0;
  std::uint64_t written = 0;
  std::uint64_t stuck_at = std::numeric_limits<std::uint64_t>::max();
  int flushing = 0;     // callers waiting in flush()
  bool prompt = false;  // the queue holds a record that is written without gathering
  Waiting waiting = Waiting::No;
  bool stopping = false;
  bool abandoned = false;
  bool finished = false;
};

QueueWriter::QueueWriter(std::unique_ptr<Output> output, QueueLimits limits, std::function<void()> before_write,
                         std::atomic<std::uint64_t>* dropped)
    : state_(std::make_shared<State>(std::move(output), limits, std::move(before_write), dropped)) {
  thread_ = std::thread([state = state_] { run(*state); });
}

QueueWriter::~QueueWriter() { stop(std::chrono::steady_clock::now()); }

void QueueWriter::push(std::string_view text, std::span<const std::size_t> ends, std::span<const format::DayRun> days,
                       bool prompt) {
  push_run(text, ends, days, prompt, nullptr);
}

void QueueWriter::push_taking(format::LineRun& lines) { push_run(lines.text, lines.ends, lines.days, false, &lines); }

void QueueWriter::push_run(std::string_view text, std::span<const std::size_t> ends,
                           std::span<const format::DayRun> days, bool prompt, format::LineRun* taken) {
  if (ends.empty()) return;
  State& s = *state_;
  std::uint64_t dropped = 0;
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    const bool was_empty = s.queue.empty();
    const std::uint64_t before = s.accepted;
    if (taken == nullptr || !take_whole(s, *taken)) queue_lines(s, text, ends, days, &dropped);
    if (prompt && s.accepted != before) s.prompt = true;
    wake = queued(s, was_empty);
  }
  if (dropped > 0 && s.dropped != nullptr) s.dropped->fetch_add(dropped, std::memory_order_relaxed);
  if (wake) s.wake.notify_one();
}

void QueueWriter::flush(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const std::uint64_t target = s.accepted;
  if (s.written >= target) return;
  if (s.stuck_at == s.written) return;
  // Someone waits: what has gathered is written now.
  ++s.flushing;
  s.wake.notify_one();
  if (!s.written_cv.wait_until(lock, deadline, [&] { return s.written >= target || s.finished; })) {
    s.stuck_at = s.written;
  }
  --s.flushing;
}

void QueueWriter::stop(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!thread_.joinable()) return;
  s.stopping = true;
  s.wake.notify_one();
  const bool stuck = s.stuck_at == s.written && s.written < s.accepted;
  if (stuck || !s.written_cv.wait_until(lock, deadline, [&] { return s.finished; })) {
    s.abandoned = true;
    if (s.dropped != nullptr) s.dropped->fetch_add(s.queued_lines, std::memory_order_relaxed);
    s.queue.clear();
    s.queued_lines = 0;
    s.queued_bytes = 0;
    lock.unlock();
    thread_.detach();
    return;
  }
  lock.unlock();
  thread_.join();
}

std::string QueueWriter::take_spare(State& s) {
  if (s.spares.empty()) return std::string();
  std::string buffer = std::move(s.spares.back());
  s.spares.pop_back();
  s.spare_bytes -= buffer.capacity();
  return buffer;
}

void QueueWriter::append(State& s, std::int64_t day, std::string_view bytes) {
  if (s.queue.empty() || s.queue.back().day != day || s.queue.back().whole) {
    s.queue.push_back(Segment{day, take_spare(s)});
    s.queue.back().data.clear();
  }
  s.queue.back().data.append(bytes);
}

// Queues a run as it is when that is worth it and every line of it fits (then each line
// would have been taken on its own too); the run's text is swapped for a spare buffer.
bool QueueWriter::take_whole(State& s, format::LineRun& lines) {
  if (lines.text.size() < kTakeWholeBytes || lines.days.size() != 1) return false;
  if (lines.ends.size() > s.limits.lines - s.queued_lines) return false;
  if (lines.text.size() > s.limits.bytes - s.queued_bytes) return false;
  s.queue.push_back(Segment{lines.days.front().day, take_spare(s), true});
  s.queue.back().data.swap(lines.text);
  s.queued_lines += lines.ends.size();
  s.queued_bytes += s.queue.back().data.size();
  s.accepted += lines.ends.size();
  return true;
}

// Queues the lines that fit, one by one; counts the others in `*dropped`.
void QueueWriter::queue_lines(State& s, std::string_view text, std::span<const std::size_t> ends,
                              std::span<const format::DayRun> days, std::uint64_t* dropped) {
  std::size_t begin = 0;     // of line i
  std::size_t pending = 0;   // accepted bytes from here on are not in the queue yet
  std::size_t next_run = 1;  // in `days`
  std::int64_t day = days.front().day;
  auto move_pending = [&](std::size_t upto) {
    if (upto > pending) append(s, day, text.substr(pending, upto - pending));
    pending = upto;
  };
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (next_run < days.size() && days[next_run].first == i) {
      move_pending(begin);
      day = days[next_run++].day;
    }
    const std::size_t size = ends[i] - begin;
    if (s.queued_lines >= s.limits.lines || size > s.limits.bytes - s.queued_bytes) {
      move_pending(begin);
      pending = ends[i];
      ++*dropped;
    } else {
      ++s.queued_lines;
      s.queued_bytes += size;
      ++s.accepted;
    }
    begin = ends[i];
  }
  move_pending(begin);
}

// After lines were queued: notes when the queue stopped being empty, and tells whether the
// writer must be woken for them.
bool QueueWriter::queued(State& s, bool was_empty) {
  if (s.queue.empty()) return false;
  if (was_empty) s.first_queued = std::chrono::steady_clock::now();
  if (s.waiting == State::Waiting::Idle || (s.waiting == State::Waiting::Gathering && (s.prompt || enough(s)))) {
    s.waiting = State::Waiting::No;
    return true;
  }
  return false;
}

// Enough has gathered to be written now.
bool QueueWriter::enough(const State& s) { return s.queued_lines >= s.wake_lines || s.queued_bytes >= s.wake_bytes; }
bool QueueWriter::hurry(const State& s) { return s.stopping || s.flushing > 0 || s.prompt || enough(s); }

void QueueWriter::run(State& s) {
  using Waiting = State::Waiting;
  std::unique_lock lock(s.mu);
  for (;;) {
    while (s.queue.empty() && !s.stopping) {
      s.waiting = Waiting::Idle;
      if (!s.release_due) {
        s.wake.wait(lock);
      } else if (!s.wake.wait_for(lock, s.limits.release_after, [&] { return !s.queue.empty() || s.stopping; })) {
        end_burst(s, lock);
      }
    }
    s.waiting = Waiting::No;
    if (s.queue.empty() || s.abandoned) break;  // stopping, and everything is written
    if (!hurry(s)) {
      s.waiting = Waiting::Gathering;
      s.wake.wait_until(lock, s.first_queued + s.limits.gather, [&] { return hurry(s); });
      s.waiting = Waiting::No;
      if (s.abandoned) break;
    }
    if (s.before_write) {
      lock.unlock();
      s.before_write();
      lock.lock();
      if (s.abandoned) break;
    }
    std::vector<Segment> batch;
    batch.swap(s.queue);
    s.prompt = false;
    const std::size_t lines = s.queued_lines;
    s.queued_lines = 0;
    s.queued_bytes = 0;
    lock.unlock();

    std::size_t batch_bytes = 0;
    for (Segment& segment : batch) {
      s.output->write(segment.day, segment.data);
      batch_bytes += segment.data.size();
    }

    lock.lock();
    // Kept as they are: who takes a spare writes over it or empties it first. The others are
    // freed below, outside the lock.
    for (Segment& segment : batch) {
      const std::size_t capacity = segment.data.capacity();
      if (capacity > kSpareBufferMax || capacity > kSpareBytes - s.spare_bytes) continue;
      s.spare_bytes += capacity;
      s.spares.push_back(std::move(segment.data));
    }
    if (batch_bytes > kSpareBufferMax) s.release_due = true;
    s.written += lines;
    s.written_cv.notify_all();
    if (s.abandoned) break;
    lock.unlock();
    batch = std::vector<Segment>();
    lock.lock();
  }
  s.finished = true;
  s.written_cv.notify_all();
}

// The burst is over: keeps a few small spares and has the allocator give back the rest.
void QueueWriter::end_burst(State& s, std::unique_lock<std::mutex>& lock) {
  s.release_due = false;
  std::vector<std::string> kept, freed;
  s.spare_bytes = 0;
  for (std::string& buffer : s.spares) {
    if (kept.size() < kIdleSpares && buffer.capacity() <= kIdleSpareMax) {
      s.spare_bytes += buffer.capacity();
      kept.push_back(std::move(buffer));
    } else {
      freed.push_back(std::move(buffer));
    }
  }
  s.spares.swap(kept);
  lock.unlock();
  freed = std::vector<std::string>();
  s.output->release_memory();
  lock.lock();
}

}  // namespace nestora::logging
