// The logger's writer queue on its own: what a full queue drops, when the writer thread is
// woken, when it gives memory back, and how flush() and stop() give up on a writer stuck in
// its output.
#include "core/log_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/stalled_console.h"

namespace nestora::logging {
namespace {

using namespace std::chrono;
using format::DayRun;
using format::LineRun;

constexpr auto kBound = seconds(20);  // what a test waits at most for something that must happen

// What an output was given, shared with the test: the output itself belongs to the writer.
struct Written {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::int64_t, std::string>> writes;
  int releases = 0;  // release_memory() calls
  bool destroyed = false;

  std::string text() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& [day, text] : writes) all += text;
    return all;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
  // Waits, at most kBound, until `done` holds.
  template <typename Done>
  bool wait(Done done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [&] { return done(*this); });
  }
};

class RecordingOutput final : public Output {
 public:
  explicit RecordingOutput(std::shared_ptr<Written> written) : written_(std::move(written)) {}
  ~RecordingOutput() override {
    std::lock_guard lock(written_->mu);
    written_->destroyed = true;
    written_->cv.notify_all();
  }
  void write(std::int64_t day, std::string_view text) override {
    std::lock_guard lock(written_->mu);
    written_->writes.emplace_back(day, std::string(text));
    written_->cv.notify_all();
  }
  void release_memory() override {
    std::lock_guard lock(written_->mu);
    ++written_->releases;
    written_->cv.notify_all();
  }

 private:
  std::shared_ptr<Written> written_;
};

// Holds the writer thread before it takes its first batch, until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> before_write(seconds at_most) {
    return [opened = opened, held = held, at_most] {
      *held = true;
      opened.wait_for(at_most);
    };
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

LineRun run_of(const std::vector<std::string>& lines, std::int64_t day) {
  LineRun run;
  for (const std::string& line : lines) {
    run.text += line;
    run.end_line(day);
  }
  return run;
}

TEST(QueueWriter, AFullQueueDropsNewLinesWithoutBlocking) {
  // Lines of 1068 bytes against a cap of 10,000: nine fit, the tenth would pass it.
  std::vector<std::string> big;
  for (int i = 0; i < 40; ++i) {
    std::string line = "big i=" + std::to_string(i) + " ";
    line.resize(1067, 'x');
    big.push_back(line + "\n");
  }
  std::vector<std::string> with_small = big;
  with_small.push_back("small after the big ones\n");  // fits again: only what does not fit is dropped
  std::vector<std::string> numbered;
  for (int i = 0; i < 25; ++i) numbered.push_back("line i=" + std::to_string(i) + "\n");

  struct Case {
    const char* what;
    QueueLimits limits;
    std::vector<std::string> lines;
    std::uint64_t dropped;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"line bound", {10, 32u << 20}, numbered, 15, {numbered.begin(), numbered.begin() + 10}},
      {"byte bound",
       {128'000, 10'000},
       with_small,
       31,
       [&] {
         std::vector<std::string> w(big.begin(), big.begin() + 9);
         w.push_back(with_small.back());
         return w;
       }()},
  };
  for (const Case& c : cases) {
    // Pushed one at a time, and as one run that is judged line by line all the same.
    for (const bool as_run : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (as_run ? ", as one run" : ", one by one"));
      auto written = std::make_shared<Written>();
      std::atomic<std::uint64_t> dropped{0};
      Gate gate;
      QueueWriter writer(std::make_unique<RecordingOutput>(written), c.limits, gate.before_write(seconds(30)),
                         &dropped);
      if (as_run) {
        writer.push(run_of(c.lines, 7));
      } else {
        for (const std::string& line : c.lines) writer.push(7, line);
      }
      EXPECT_EQ(dropped, c.dropped);
      gate.open.set_value();
      writer.flush(steady_clock::now() + kBound);

      std::string expected;
      for (const std::string& line : c.written) expected += line;
      EXPECT_TRUE(*gate.held);
      EXPECT_EQ(written->text(), expected);
      EXPECT_EQ(lines_of(written->text()).size(), c.written.size());
      EXPECT_EQ(dropped, c.dropped);
    }
  }
}

TEST(QueueWriter, ARunAcrossDaysReachesTheOutputDayByDay) {
  auto written = std::make_shared<Written>();
  Gate gate;
  QueueWriter writer(std::make_unique<RecordingOutput>(written), {128'000, 10}, gate.before_write(seconds(30)),
                     nullptr);
  // Two lines of day 7, three of day 8, the first of which does not fit in the bytes left.
  const std::string text = "a\nb\ncccccccc\nd\ne\n";
  const std::size_t ends[] = {2, 4, 13, 15, 17};
  const DayRun days[] = {{0, 7}, {2, 8}};
  writer.push(text, ends, days, false);
  gate.open.set_value();
  writer.flush(steady_clock::now() + kBound);
  std::lock_guard lock(written->mu);
  EXPECT_EQ(written->writes, (std::vector<std::pair<std::int64_t, std::string>>{{7, "a\nb\n"}, {8, "d\ne\n"}}));
}

TEST(QueueWriter, RunsGatherByAmountOrByTimeARecordOfItsOwnDoesNot) {
  struct Case {
    const char* what;
    QueueLimits limits;
    std::vector<std::string> lines;  // pushed as runs of one line; the last one wakes the writer
    bool record;                     // the last one is pushed as a record of its own instead
    bool flush;                      // the writer is woken by a flush instead
  };
  const std::string sixty(59, 's');
  const Case cases[] = {
      // A quarter of the line bound: two lines.
      {"by lines", {8, 32u << 20, hours(1)}, {"first\n", "second\n"}, false, false},
      // A quarter of the byte bound: 100 bytes.
      {"by bytes", {128'000, 400, hours(1)}, {sixty + "\n", sixty + "\n"}, false, false},
      // A single line does not wait for more for long.
      {"by time", {128'000, 32u << 20}, {"alone\n"}, false, false},
      {"by a flush", {128'000, 32u << 20, hours(1)}, {"alone\n"}, false, true},
      // It takes what has gathered before it along.
      {"by a record", {128'000, 32u << 20, hours(1)}, {"relayed\n", "record\n"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = std::make_shared<Written>();
    QueueWriter writer(std::make_unique<RecordingOutput>(written), c.limits, nullptr, nullptr);
    std::string expected;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const bool last = i + 1 == c.lines.size();
      if (i > 0 && last && c.limits.gather > kBound) {
        // Less than the amount waits for the rest.
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(written->count(), 0u);
      }
      if (last && c.record) {
        writer.push(0, c.lines[i]);
      } else {
        writer.push(run_of({c.lines[i]}, 0));
      }
      expected += c.lines[i];
    }
    if (c.flush) {
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(written->count(), 0u);
      writer.flush(steady_clock::now() + kBound);
    }
    ASSERT_TRUE(written->wait([](Written& w) { return !w.writes.empty(); }));
    // What gathered is written in one go.
    std::lock_guard lock(written->mu);
    EXPECT_EQ(written->writes, (std::vector<std::pair<std::int64_t, std::string>>{{0, expected}}));
  }

  // The hurry of a record ends with its batch: runs after it gather again.
  auto written = std::make_shared<Written>();
  QueueWriter writer(std::make_unique<RecordingOutput>(written), {128'000, 32u << 20, hours(1)}, nullptr, nullptr);
  writer.push(0, "record\n");
  ASSERT_TRUE(written->wait([](Written& w) { return w.writes.size() == 1; }));
  writer.push(run_of({"relayed\n"}, 0));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(written->count(), 1u);
}

TEST(QueueWriter, MemoryIsGivenBackOnceABurstIsOverNotAfterEveryBatch) {
  // Over a MiB in one batch is a burst; a few lines are not.
  const std::vector<std::string> burst(40, std::string(40 * 1024, 'b') + "\n");
  const std::vector<std::string> few = {"one\n", "two\n"};
  auto written_count = [](std::size_t n) { return [n](Written& w) { return w.writes.size() == n; }; };

  {
    // Quiet for a moment after the burst: memory is given back, once.
    auto written = std::make_shared<Written>();
    QueueWriter writer(std::make_unique<RecordingOutput>(written), {128'000, 32u << 20, kGather, milliseconds(5)},
                       nullptr, nullptr);
    writer.push(run_of(burst, 0));
    ASSERT_TRUE(written->wait([](Written& w) { return w.releases == 1; }));
    // Nor after a batch of a few lines.
    writer.push(run_of(few, 0));
    writer.flush(steady_clock::now() + kBound);
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard lock(written->mu);
    EXPECT_EQ(written->releases, 1);
  }
  {
    // Lines that keep coming find the burst's memory in place; a stop does not wait for the
    // quiet moment.
    auto written = std::make_shared<Written>();
    QueueWriter writer(std::make_unique<RecordingOutput>(written), {128'000, 32u << 20, kGather, hours(1)}, nullptr,
                       nullptr);
    writer.push(run_of(burst, 0));
    ASSERT_TRUE(written->wait(written_count(1)));
    writer.push(run_of(few, 0));
    ASSERT_TRUE(written->wait(written_count(2)));
    auto stopped = std::async(std::launch::async, [&] { writer.stop(steady_clock::now() + seconds(60)); });
    ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << "stop waited for the writer's quiet moment";
    std::lock_guard lock(written->mu);
    EXPECT_EQ(written->releases, 0);
    EXPECT_EQ(written->writes.back().second, "one\ntwo\n");
  }
}

TEST(QueueWriter, AStuckWriterIsWaitedForOnceThenGivenUp) {
  // Kept for the life of the test program: the writer thread left behind may still be inside
  // a write to it when the test ends.
  static support::StalledConsole stalled;
  ASSERT_NE(stalled.out, nullptr);
  const std::string kilobyte(1023, 'y');

  struct Case {
    const char* what;
    bool hung_output;  // else a console nobody reads
  };
  for (const Case c : {Case{"an output that stopped answering", true}, Case{"a console nobody reads", false}}) {
    SCOPED_TRACE(c.what);
    auto written = std::make_shared<Written>();
    std::atomic<std::uint64_t> dropped{0};
    Gate gate;
    std::unique_ptr<QueueWriter> writer;
    if (c.hung_output) {
      // Hangs before it takes its first batch.
      writer = std::make_unique<QueueWriter>(std::make_unique<RecordingOutput>(written),
                                             QueueLimits{128'000, 32u << 20}, gate.before_write(seconds(60)), &dropped);
    } else {
      // Hangs in its first write: far more than a pipe holds.
      writer = std::make_unique<QueueWriter>(std::make_unique<ConsoleOutput>(stalled.out, nullptr),
                                             QueueLimits{128'000, 1u << 20}, nullptr, &dropped);
    }
    const int lines = c.hung_output ? 3 : 400;

    auto stopped = std::async(std::launch::async, [&] {
      for (int i = 0; i < lines; ++i) writer->push(0, kilobyte + "\n");
      writer->flush(steady_clock::now() + milliseconds(200));
      // No progress since: neither a second flush nor the stop waits for it again.
      writer->flush(steady_clock::now() + seconds(60));
      writer->stop(steady_clock::now() + seconds(60));
    });
    const bool in_time = stopped.wait_for(kBound) == std::future_status::ready;
    if (!in_time) {
      gate.open.set_value();
      stalled.drain();
    }
    ASSERT_TRUE(in_time) << "flush or stop waited for the stuck writer";
    stopped.get();

    if (c.hung_output) {
      // Every line was still queued: each one counts as dropped.
      EXPECT_EQ(dropped, 3u);
    } else {
      EXPECT_LT(dropped, 400u);  // the writer had taken some
    }
    const std::uint64_t dropped_at_stop = dropped;
    writer->push(0, "after the stop\n");  // not queued, and not a drop of a full queue
    EXPECT_EQ(dropped, dropped_at_stop);

    if (c.hung_output) {
      // Let go, the thread ends without writing what was given up.
      writer.reset();
      gate.open.set_value();
      ASSERT_TRUE(written->wait([](Written& w) { return w.destroyed; }));
      EXPECT_EQ(written->count(), 0u);
    }
  }
  stalled.drain();
}

}  // namespace
}  // namespace nestora::logging
