// The relay hands the lines of a read to the log in one go (logging::write_lines). Whatever
// the output, the log must hold the very bytes that logging the events one by one gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/log_files.h"
#include "platform/os.h"
#include "platform/truncating_line_splitter.h"
#include "supervisor/supervisor.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using platform::OutputBatch;
using platform::OutputEvent;
using Kind = OutputEvent::Kind;

// A child's output as the OS layer delivers it: one batch per read, split by the real
// line splitter, with the end events where they happen.
class ScriptedChannel final : public platform::EventChannel {
 public:
  explicit ScriptedChannel(std::vector<OutputBatch> reads) : reads_(std::move(reads)) {}

  std::optional<OutputEvent> next() override {
    while (read_ < reads_.size()) {
      const OutputBatch& batch = reads_[read_];
      if (entry_ < batch.size()) return batch.event(batch.entries()[entry_++]);
      ++read_;
      entry_ = 0;
    }
    return std::nullopt;
  }
  bool next_batch(OutputBatch& out) override {
    out.clear();
    if (read_ >= reads_.size()) return false;
    out.swap(reads_[read_++]);
    return true;
  }

 private:
  std::vector<OutputBatch> reads_;
  std::size_t read_ = 0, entry_ = 0;
};

const std::string kSecret = "relay-test-secret-5c0ffee5c0ffee";

// Mixed output of both streams: CR, LF and CR LF ends (also split between reads), a line
// past the cut on both sides of a read, invalid UTF-8, trailing white space, a secret, a
// stream error, a sweep and the end.
std::vector<OutputBatch> mixed_output() {
  platform::TruncatingLineSplitter out(Kind::Stdout), err(Kind::Stderr);
  std::vector<OutputBatch> reads;
  auto read = [&](platform::TruncatingLineSplitter& s, const std::string& bytes) {
    s.feed(bytes.data(), bytes.size(), reads.emplace_back());
  };
  const std::string huge(platform::kMaxLineBytes + 5000, 'h');
  read(out, "first\nsecond\r\nthird\rfourth \t\n\n");
  read(err, "warn one\r");
  read(err, "\nwarn two \xFF\xFE tail\n");
  read(out, "caf\xC3\xA9 \xE2\x82\nhalf a li");
  read(out, "ne\r\ntoken=" + kSecret + " end\n" + huge.substr(0, 40'000));
  read(out, huge.substr(40'000) + "\n\xF0\x9F\x98\x80 smile\n");
  reads.emplace_back().add(OutputEvent{Kind::Error, "read stderr: broken", {}, {}, 0});
  read(err, "after the error\nlast without end");
  for (int i = 0; i < 300; ++i) read(out, "many " + std::to_string(i) + "\n" + std::to_string(i) + " more\r\n");
  err.finish(reads.back());
  out.finish(reads.back());
  reads.back().add(OutputEvent{Kind::Swept, "signal: 9", {}, {}, 2});
  reads.back().add(OutputEvent{Kind::Terminated, {}, 1, {}, 0});
  return reads;
}

// The relay as it was before batches: every event on its own, through logging::write.
void relay_line_by_line(platform::EventChannel& events) {
  std::string scratch;
  while (auto event = events.next()) {
    switch (event->kind) {
      case Kind::Stdout:
        logging::write(logging::Level::Info, logging::kSupervisorTarget, relay_text(event->data, scratch));
        break;
      case Kind::Stderr:
        logging::write(logging::Level::Warn, logging::kSupervisorTarget, relay_text(event->data, scratch));
        break;
      case Kind::Error:
        logging::write(logging::Level::Error, logging::kSupervisorTarget, "stream error: " + event->data);
        break;
      case Kind::Swept:
        logging::warn("process guardian died — its remaining processes were swept",
                      {logging::field("status", event->data), logging::field("swept", event->count)});
        break;
      case Kind::Terminated:
        logging::write(logging::Level::Error, logging::kSupervisorTarget,
                       termination_text(event->code, event->signal));
        return;
    }
  }
}

// A clock that moves ten seconds with every reading, from 23:59:20 UTC on: the lines of the
// first read pass midnight.
logging::Clock stepping_clock() {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls] {
    using namespace std::chrono;
    const auto start = sys_days{year{2025} / 3 / 7} + hours{23} + minutes{59} + seconds{20};
    return system_clock::time_point{start + seconds{10} * calls->fetch_add(1) + microseconds{123}};
  };
}

struct Outcome {
  std::map<std::string, std::string> files;  // day file name -> bytes
  std::string console;
  std::uint64_t dropped = 0;
};

struct RelaySetup {
  bool color = true;
  bool console = true;
  logging::Clock clock;
  std::size_t queue_lines = 128'000;
  std::size_t queue_bytes = 32u << 20;
  bool hold_writer = false;  // the file writer waits until every event is relayed
};

Outcome relay(const RelaySetup& setup, bool batched) {
  support::TempDir dir;
  std::FILE* console = setup.console ? support::temporary_file() : nullptr;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  logging::Options options;
  options.color = setup.color;
  options.console = console;
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  options.clock = setup.clock;
  options.queue_lines = setup.queue_lines;
  options.queue_bytes = setup.queue_bytes;
  if (setup.hold_writer) options.before_write = [released] { released.wait_for(std::chrono::seconds(30)); };
  EXPECT_TRUE(logging::install(std::move(options)));

  ScriptedChannel events(mixed_output());
  if (batched) {
    supervisor_output_logger(std::shared_ptr<platform::EventChannel>(&events, [](auto*) {}));
  } else {
    relay_line_by_line(events);
  }
  release.set_value();
  logging::flush();

  Outcome outcome;
  outcome.dropped = logging::dropped_lines();
  logging::Options quiet;
  quiet.console = nullptr;
  EXPECT_TRUE(logging::install(std::move(quiet)));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "desktop.log") outcome.files[name] = support::read_file(entry.path());
  }
  if (console != nullptr) {
    std::rewind(console);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console)) > 0;) outcome.console.append(buf, n);
    std::fclose(console);
  }
  return outcome;
}

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 7} + hours{10} + minutes{15} + seconds{2} + microseconds{123456};
}

TEST(BatchedRelay, WritesTheBytesOfTheLineByLineRelay) {
  logging::register_secret(kSecret);
  struct Case {
    const char* name;
    RelaySetup setup;
  } cases[] = {
      {"coloured console", {true, true, [] { return fixed_time(); }}},
      {"plain console", {false, true, [] { return fixed_time(); }}},
      {"across midnight", {true, true, stepping_clock()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each path gets a clock of its own, read as often and in the same order.
    RelaySetup line_setup = c.setup;
    if (std::string(c.name) == "across midnight") line_setup.clock = stepping_clock();
    const Outcome batched = relay(c.setup, true);
    const Outcome line_by_line = relay(line_setup, false);
    EXPECT_EQ(batched.files, line_by_line.files);
    EXPECT_EQ(batched.console, line_by_line.console);
    EXPECT_EQ(batched.dropped, 0u);

    // And the bytes are what they should be, not just alike.
    std::string all;
    for (const auto& [name, bytes] : batched.files) all += bytes;
    EXPECT_EQ(all.find(kSecret), std::string::npos);
    EXPECT_NE(all.find(" INFO supervisor: token=[redacted] end\n"), std::string::npos);
    EXPECT_NE(all.find(" WARN supervisor: warn two \xEF\xBF\xBD\xEF\xBF\xBD tail\n"), std::string::npos);
    EXPECT_NE(all.find(" \xE2\x80\xA6[truncated 5000 bytes]\n"), std::string::npos);
    EXPECT_NE(all.find("ERROR supervisor: stream error: read stderr: broken\n"), std::string::npos);
    EXPECT_EQ(all.find("\x1b["), std::string::npos);
    const std::string warn = c.setup.color ? "\x1b[33m WARN\x1b[0m" : " WARN";
    EXPECT_NE(batched.console.find(warn + " supervisor: warn one\n"), std::string::npos);
    // Past midnight the lines went to the next day's file.
    EXPECT_EQ(batched.files.size(), std::string(c.name) == "across midnight" ? 2u : 1u);
  }
}

TEST(BatchedRelay, AFullFileQueueDropsTheSameLines) {
  logging::register_secret(kSecret);
  struct Case {
    const char* name;
    std::size_t lines, bytes;
  } cases[] = {
      {"line bound", 40, 32u << 20},
      {"byte bound", 128'000, 9'000},  // a cut line does not fit, shorter ones after it do
      {"both", 150, 70'000},
  };
  auto lines_in = [](const Outcome& o) {
    std::size_t n = 0;
    for (const auto& [name, bytes] : o.files) n += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    return n;
  };
  const std::size_t records = lines_in(relay({false, false, [] { return fixed_time(); }}, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySetup setup{false, false, [] { return fixed_time(); }, c.lines, c.bytes, true};
    const Outcome batched = relay(setup, true);
    const Outcome line_by_line = relay(setup, false);
    EXPECT_GT(line_by_line.dropped, 0u);
    EXPECT_EQ(batched.dropped, line_by_line.dropped);
    EXPECT_EQ(batched.files, line_by_line.files);
    EXPECT_EQ(lines_in(batched) + batched.dropped, records) << "a dropped line was written all the same";
  }
}

}  // namespace
}  // namespace nestora
