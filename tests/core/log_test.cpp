/*
 * Drives the process-wide logger from end to end: installs it with chosen outputs, logs, and
 * compares the text that reaches a console file and the dated log files. Most tests fill an
 * Options, call install(), write records and then call flush() or shutdown() before reading
 * anything, because lines are queued and written by a writer thread. Time comes from a hand-moved
 * clock where the date matters, and promises hold the writer back where a full queue or a stuck
 * output is wanted. The later fixture goes through setup() instead, with a temporary profile
 * folder and the environment variables it reads cleared first. The installed logger is shared
 * state, so tear-down replaces it before the console file is closed.
 */
#include "core/log.h"
#include "platform/log_files.h"
#include "support/stalled_console.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>

#include "support/private_acl.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nestora::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// ---- small fixtures ----

class TempDir {
 public:
  // Two draws from the random device go into the name, so that test programs running side by side
  // do not share a folder.
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("nestora-logging-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload does not report a failed removal by throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other owner still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// No value means the variable is removed. On Windows an empty string removes it as well, so there
// the cases "" and unset come to the same thing.
void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name, value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid once the variable is set. A variable that was not set leaves old_ empty,
    // and the destructor then removes it again. Scopes for one name may nest, as long as they end
    // in reverse order.
    if (const char* old = std::getenv(name)) old_ = old;
    set_env(name, value);
  }
  ~ScopedEnv() { set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Reads in binary mode, so line ends are compared as they are on disk. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The newline at the end of the text adds no empty line, but a last line without its newline is
// still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> log_files(const fs::path& dir) {
  std::vector<std::string> names;
  // The dated files; desktop.log only leads to one of them.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "desktop.log") names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified. With the date written year first, sorting by name is also
  // sorting by day, so callers can join the files in the order they were written.
  std::sort(names.begin(), names.end());
  return names;
}

// Counts straight from the calendar date in UTC, so the time zone of the machine plays no part.
// Dates before 1970 give negative times.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// A clock the test moves by hand.
struct ManualClock {
  // Atomic, so the test may move the clock while another thread reads it.
  std::atomic<std::int64_t> us{0};
  void set(system_clock::time_point tp) { us = duration_cast<microseconds>(tp.time_since_epoch()).count(); }
  // The returned function keeps a pointer to this object, which therefore has to outlive the last
  // reading of the clock.
  Clock clock() {
    return [this] { return system_clock::time_point{microseconds{us.load()}}; };
  }
};

// Every test installs its own logger; the console capture is a temporary file. Tear-down
// leaves a logger with no outputs so no test writes into another's files.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = support::temporary_file();
    ASSERT_NE(console_, nullptr);
  }
  void TearDown() override {
    // With neither a console nor a log folder this logger has nowhere to write. It has to be
    // installed before the fclose below, since the logger it replaces was given console_ and could
    // otherwise write to a closed file.
    Options quiet;
    quiet.console = nullptr;
    ASSERT_TRUE(install(std::move(quiet)));
    std::fclose(console_);
  }

  // Returns everything written to the console since the test began, not just what is new. The
  // order matters: flush() moves queued lines to the stream, fflush() empties the stream's buffer,
  // and only then does reading from the start find them.
  std::string console_text() {
    flush();
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buf[4096];
    // Reading goes on to the end of the file, which is also what allows the stream to be written
    // to again afterwards.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console_)) > 0;) text.append(buf, n);
    return text;
  }

  // Console only and without colour codes. Tests that want a file add log_dir and files to what
  // this returns.
  Options console_options(Filter filter = Filter{}) {
    Options options;
    options.filter = std::move(filter);
    options.color = false;
    options.console = console_;
    return options;
  }

  std::FILE* console_ = nullptr;
};

// ---- line format and field forms ----

TEST(LoggingFields, DisplayAndDebugForms) {
  struct Case {
    Field field;
    std::string expected;
  };
  const Case cases[] = {
      {field("s", "plain text"), "plain text"},
      {field("s", std::string("a\"b\n")), "a\"b\n"},  // display form is the text as it is
      {field("n", -42), "-42"},
      {field("u", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {field("b", true), "true"},
      {field("b", false), "false"},
      {field("p", fs::path("dir") / "file.txt"), (fs::path("dir") / "file.txt").string()},
      {debug_field("q", "a\"b\n"), R"("a\"b\n")"},
      {debug_field("q", "\t\r\\"), R"("\t\r\\")"},
      {debug_field("q", "\x1b[0m"), R"("\u{1b}[0m")"},
      {debug_field("q", std::string_view("a\0b", 3)), R"("a\0b")"},
      {debug_field("q", "\x01\x7f"), R"("\u{1}\u{7f}")"},
      {debug_field("q", "\xc2\x85"), R"("\u{85}")"},  // C1 control
      {debug_field("q", "h\xc3\xa9llo \xe2\x9c\x93 '"), "\"h\xc3\xa9llo \xe2\x9c\x93 '\""},
      {debug_field("q", ""), R"("")"},
      {debug_field("o", std::optional<std::int64_t>{5}), "Some(5)"},
      {debug_field("o", std::optional<std::int64_t>{-3}), "Some(-3)"},
      {debug_field("o", std::optional<std::int64_t>{}), "None"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field.value, c.expected) << c.field.name;
}

TEST_F(LoggingTest, LineFormat) {
  struct Case {
    system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::initializer_list<Field> fields;
    std::string expected;
  };
  // The level is padded on the left to five characters and the fraction has six digits, so 70000
  // microseconds print as .070000. One microsecond before the epoch has to round down to
  // 23:59:59.999999 of the day before; cutting toward zero would land in 1970.
  const Case cases[] = {
      {utc(2025, 3, 7, 10, 15, 2, 123456),
       Level::Info,
       kShellTarget,
       "logging to file",
       {field("log_dir", "/home/u/.zav/data/nestora/desktop")},
       "2025-03-07T10:15:02.123456Z  INFO nestora_desktop: logging to file log_dir=/home/u/.zav/data/nestora/desktop"},
      {utc(1970, 1, 1, 0, 0, 0, 0),
       Level::Trace,
       kShellTarget,
       "t",
       {},
       "1970-01-01T00:00:00.000000Z TRACE nestora_desktop: t"},
      {utc(1969, 12, 31, 23, 59, 59, 999999),
       Level::Info,
       kShellTarget,
       "before the epoch",
       {},
       "1969-12-31T23:59:59.999999Z  INFO nestora_desktop: before the epoch"},
      {utc(2000, 2, 29, 23, 59, 59, 1),
       Level::Debug,
       kSupervisorTarget,
       "line from child",
       {field("a", 1), debug_field("b", "x y"), field("c", "")},
       "2000-02-29T23:59:59.000001Z DEBUG supervisor: line from child a=1 b=\"x y\" c="},
      {utc(2025, 12, 31, 23, 59, 59, 999999),
       Level::Warn,
       "other",
       "",
       {},
       "2025-12-31T23:59:59.999999Z  WARN other: "},
      {utc(2031, 7, 4, 4, 5, 6, 70000),
       Level::Error,
       kShellTarget,
       "failed: x",
       {debug_field("n", std::nullopt)},
       "2031-07-04T04:05:06.070000Z ERROR nestora_desktop: failed: x n=None"},
  };
  std::string expected;
  ManualClock clock;
  // The default filter would hold back the Trace and Debug cases.
  Options options = console_options(Filter{Level::Trace, {}});
  options.clock = clock.clock();
  ASSERT_TRUE(install(std::move(options)));
  for (const Case& c : cases) {
    // The clock moves on while earlier lines may still be queued. The expected times therefore
    // hold only if a record takes its time inside write(), not when the writer gets to it.
    clock.set(c.time);
    write(c.level, c.target, c.message, c.fields);
    expected += c.expected + "\n";
  }
  EXPECT_EQ(console_text(), expected);
}

// ---- filter ----

TEST(LoggingFilter, Directives) {
  using Targets = std::vector<std::pair<std::string, Level>>;
  struct Case {
    std::string_view text;
    Level default_level;
    Targets targets;
  };
  // Level names ignore case, and blanks and a trailing comma are allowed. Without a bare level the
  // default is Info. In the last case the second supervisor entry replaces the first, leaving one
  // entry with Error.
  const Case good[] = {
      {"debug", Level::Debug, {}},
      {"TRACE", Level::Trace, {}},
      {"Warn,supervisor=info", Level::Warn, {{"supervisor", Level::Info}}},
      {"nestora_desktop=trace", Level::Info, {{"nestora_desktop", Level::Trace}}},
      {" error , supervisor = Debug ,", Level::Error, {{"supervisor", Level::Debug}}},
      {"supervisor=warn,info,supervisor=error", Level::Info, {{"supervisor", Level::Error}}},
  };
  for (const Case& c : good) {
    const auto filter = parse_filter(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->default_level, c.default_level) << c.text;
    EXPECT_EQ(filter->targets, c.targets) << c.text;
  }
  // One bad directive spoils the whole text, as in "info,bogus". A text with no directive in it,
  // such as a lone comma, fails too, although a comma after a directive does not.
  for (std::string_view bad : {"", "  ", ",", "verbose", "off", "supervisor", "supervisor=", "=info", "a=b=c",
                               "info,bogus", "supervisor=loud"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

TEST_F(LoggingTest, FilterDecidesPerTarget) {
  const Filter filter = *parse_filter("warn,supervisor=debug");
  ASSERT_TRUE(install(console_options(filter)));
  struct Case {
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {Level::Debug, "supervisor", true},      {Level::Trace, "supervisor", false},
      {Level::Info, "nestora_desktop", false}, {Level::Warn, "nestora_desktop", true},
      {Level::Debug, "supervisor2", false},  // exact names, not prefixes
  };
  std::string expected;
  for (const Case& c : cases) {
    // The same answer is asked of the filter itself, of the installed logger, and of what really
    // comes out on the console.
    EXPECT_EQ(filter.allows(c.level, c.target), c.passes) << c.target;
    EXPECT_EQ(enabled(c.level, c.target), c.passes) << c.target;
    write(c.level, c.target, "m");
    if (c.passes) expected += std::string(c.target) + ": m\n";
  }
  std::string got;
  // The time takes 27 characters, and a space, the five-character level and another space take 7
  // more, so the target begins at 34.
  for (const auto& line : lines_of(console_text())) got += line.substr(34) + "\n";
  EXPECT_EQ(got, expected);
}

// ---- the file ----

TEST_F(LoggingTest, DaySwitchFollowsUtcWhateverTheLocalZone) {
  // One zone lies behind UTC and one 14 hours ahead. At UTC midnight it is still the 7th in Los
  // Angeles and already the 8th on Kiritimati, so a switch by local date would put both lines into
  // one file in either zone.
  for (const char* zone : {"America/Los_Angeles", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    ScopedEnv tz("TZ", zone);
    // The C library keeps the zone it has read, so it must be told to look at TZ again.
    tzset();
    TempDir dir;
    // A file from an earlier day, which must come through neither removed nor changed.
    std::ofstream(dir.path() / "desktop.log.2025-03-01", std::ios::binary) << "old\n";
    ManualClock clock;
    clock.set(utc(2025, 3, 7, 23, 59, 59, 999999));
    Options options = console_options();
    options.log_dir = dir.path();
    options.files = platform::log_file_system();
    options.clock = clock.clock();
    ASSERT_TRUE(install(std::move(options)));
    info("before midnight");
    clock.set(utc(2025, 3, 8, 0, 0, 0, 0));
    info("after midnight");
    // Waits for the queued lines to be written, so the files can be read below.
    shutdown();

    EXPECT_EQ(log_files(dir.path()),
              (std::vector<std::string>{"desktop.log.2025-03-01", "desktop.log.2025-03-07", "desktop.log.2025-03-08"}));
    EXPECT_EQ(read_file(dir.path() / "desktop.log.2025-03-01"), "old\n");
    EXPECT_EQ(read_file(dir.path() / "desktop.log.2025-03-07"),
              "2025-03-07T23:59:59.999999Z  INFO nestora_desktop: before midnight\n");
    EXPECT_EQ(read_file(dir.path() / "desktop.log.2025-03-08"),
              "2025-03-08T00:00:00.000000Z  INFO nestora_desktop: after midnight\n");
  }
  // The loop's ScopedEnv has put the old TZ back by now; this makes the C library use it for the
  // tests that follow.
  tzset();
}

TEST_F(LoggingTest, ThePlainLogNameLeadsToTheDaysFileAcrossMidnight) {
  // What the failure dialogs tell the user to open: desktop.log, beside the dated files.
  TempDir dir;
  ManualClock clock;
  clock.set(utc(2025, 3, 7, 23, 59, 59, 0));
  Options options = console_options();
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  options.clock = clock.clock();
  ASSERT_TRUE(install(std::move(options)));
  info("before midnight");
  // The first line has to be on disk before the clock moves, or desktop.log could already lead to
  // the next day's file when it is read.
  flush();
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "2025-03-07T23:59:59.000000Z  INFO nestora_desktop: before midnight\n");
  clock.set(utc(2025, 3, 8, 0, 0, 1, 0));
  info("after midnight");
  shutdown();
  EXPECT_EQ(read_file(dir.path() / "desktop.log"), "2025-03-08T00:00:01.000000Z  INFO nestora_desktop: after midnight\n");
  EXPECT_EQ(read_file(dir.path() / "desktop.log.2025-03-07"),
            "2025-03-07T23:59:59.000000Z  INFO nestora_desktop: before midnight\n");
  // Nothing is left in the folder but the days' files and the one name leading to the last.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST_F(LoggingTest, AppendsToTheDaysFileAndFailsWhenItCannotBeOpened) {
  TempDir dir;
  ManualClock clock;
  clock.set(utc(2025, 3, 7, 8, 0, 0, 0));
  // Both rounds fall on the same day, so the second install opens a file that already has a line
  // in it and must add to it instead of starting it afresh.
  for (const char* message : {"first start", "second start"}) {
    Options options = console_options();
    options.log_dir = dir.path();
    options.files = platform::log_file_system();
    options.clock = clock.clock();
    ASSERT_TRUE(install(std::move(options)));
    info(message);
    shutdown();
  }
  EXPECT_EQ(read_file(dir.path() / "desktop.log.2025-03-07"),
            "2025-03-07T08:00:00.000000Z  INFO nestora_desktop: first start\n"
            "2025-03-07T08:00:00.000000Z  INFO nestora_desktop: second start\n");

  // A folder where the day's file belongs: nothing can be opened there.
  clock.set(utc(2025, 3, 9, 8, 0, 0, 0));
  fs::create_directory(dir.path() / "desktop.log.2025-03-09");
  Options options = console_options();
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  options.clock = clock.clock();
  const auto installed = install(std::move(options));
  ASSERT_FALSE(installed);
  // Finding the text at position 0 makes this a test of how the message begins; the rest of it is
  // left open.
  EXPECT_EQ(installed.error_text().rfind("open log file ", 0), 0u) << installed.error_text();
}

// What the file queue drops, and when, is the queue's own matter (log_queue_test.cpp); the
// logger counts it from each install on.
TEST_F(LoggingTest, DroppedLinesCountsWhatTheFileQueueDroppedSinceInstall) {
  TempDir dir;
  std::promise<void> release;
  // The hook below is copied into a std::function and may run more than once. A shared future
  // allows both, and once the promise is set a wait on it returns at once.
  std::shared_future<void> released = release.get_future().share();
  Options options = console_options();
  // Without a console, the file's queue is the only one that can drop lines.
  options.console = nullptr;
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  options.queue_lines = 10;
  options.before_write = [released] { released.wait_for(seconds(30)); };
  ASSERT_TRUE(install(std::move(options)));
  for (int i = 0; i < 25; ++i) info("line", {field("i", i)});
  // Counted while the writer is still held, so nothing has left the queue: of 25 lines the first
  // 10 fill it and the other 15 are dropped.
  EXPECT_EQ(dropped_lines(), 15u);
  release.set_value();
  flush();

  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("  INFO nestora_desktop: line i=" + std::to_string(i));
  std::vector<std::string> got;
  // This logger runs on the real clock, so the lines may be spread over two files if midnight
  // passes during the test. Reading them in name order keeps the lines in sequence.
  for (const auto& name : log_files(dir.path())) {
    for (const auto& line : lines_of(read_file(dir.path() / name))) got.push_back(line.substr(27));
  }
  EXPECT_EQ(got, expected);
  shutdown();
  // The count belongs to the logger that is installed, so a new one begins at zero.
  ASSERT_TRUE(install(console_options()));
  EXPECT_EQ(dropped_lines(), 0u);
}

TEST_F(LoggingTest, ShutdownGivesUpOnAWriterThatNeverFinishes) {
  TempDir dir;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  Options options = console_options();
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  // The three times must stay well apart: the logger gives up after 200 ms, the test allows it 20
  // s, and the writer would hang for 60 s. A shutdown that waited for the writer would miss the 20
  // s.
  options.flush_wait = milliseconds(200);
  // A log device that stops answering: the writer thread hangs in its first write.
  options.before_write = [released] { released.wait_for(seconds(60)); };
  ASSERT_TRUE(install(std::move(options)));
  info("queued behind a stuck write");

  // Runs on a thread of its own, so the test can notice a hang instead of hanging itself.
  auto stopped = std::async(std::launch::async, [] {
    flush();
    shutdown();
  });
  const bool in_time = stopped.wait_for(seconds(20)) == std::future_status::ready;
  // Released before the assertion, which returns from the test on failure. The future from
  // std::async waits for its thread when it is destroyed, so a hung shutdown would hold the test
  // up there.
  release->set_value();
  ASSERT_TRUE(in_time) << "shutdown waited for the stuck writer";
  stopped.get();
  // The logger still takes records after it has given up on the writer, and this one has to reach
  // the console.
  info("after shutdown");
  EXPECT_NE(console_text().find("after shutdown"), std::string::npos);
}

TEST_F(LoggingTest, AConsoleThatDoesNotDrainNeverBlocksACaller) {
  // Kept for the life of the test program, as a writer thread may still be inside a write to
  // it when the test ends.
  static support::StalledConsole stalled;
  ASSERT_NE(stalled.out, nullptr);
  TempDir dir;
  Options options = console_options();
  options.console = stalled.out;
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  options.flush_wait = milliseconds(200);
  ASSERT_TRUE(install(std::move(options)));

  // Far more than a pipe holds.
  const std::string payload(1024, 'y');
  // Logs from another thread, because a caller blocked by the full console could not report its
  // own failure.
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) info("record", {field("i", i), field("payload", payload)});
    info("last record");
    flush();
    shutdown();
  });
  const bool in_time = logged.wait_for(seconds(20)) == std::future_status::ready;
  // Emptying the console lets a blocked logging thread go on. Without it, the destructor of the
  // future would wait for that thread after the assertion has failed.
  if (!in_time) stalled.drain();
  ASSERT_TRUE(in_time) << "a record waited for the console";
  logged.get();
  // The file is not held back by the console.
  std::string file;
  for (const auto& name : log_files(dir.path())) file += read_file(dir.path() / name);
  EXPECT_NE(file.find("nestora_desktop: last record"), std::string::npos);
  // Lets a writer thread that is still inside its write to the console come to an end.
  stalled.drain();
}

TEST_F(LoggingTest, ConcurrentRecordsKeepWholeLines) {
  TempDir dir;
  Options options = console_options();
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  ASSERT_TRUE(install(std::move(options)));
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  {
    // The threads are joined where this block ends, so the flush() after it covers all 12,000
    // records.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          info("concurrent record with some length to it", {field("t", t), field("i", i)});
      });
    }
  }
  flush();
  // A dropped line would also make the checks below fail; asking here first tells a full queue
  // from a torn line.
  EXPECT_EQ(dropped_lines(), 0u);

  // A line that was torn or mixed with another does not match the pattern, so the scan yields
  // fewer than two numbers. The pairs are collected in a set because lines of different threads
  // may come in any order; 4 threads of 3000 lines must give 12,000 different pairs.
  auto check = [&](const std::vector<std::string>& lines, const char* where) {
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + 27,
                            "  INFO nestora_desktop: concurrent record with some length to it t=%d i=%d", &t, &i),
                2)
          << where << ": " << line;
      seen.emplace(t, i);
    }
    EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines}) << where;
  };
  std::vector<std::string> file_lines;
  for (const auto& name : log_files(dir.path())) {
    for (auto& line : lines_of(read_file(dir.path() / name))) file_lines.push_back(std::move(line));
  }
  check(file_lines, "file");
  check(lines_of(console_text()), "console");
}

TEST_F(LoggingTest, ShutdownLeavesTheConsoleOnly) {
  TempDir dir;
  ManualClock clock;
  clock.set(utc(2025, 3, 7, 8, 0, 0, 0));
  Options options = console_options();
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  options.clock = clock.clock();
  ASSERT_TRUE(install(std::move(options)));
  info("to both");
  shutdown();
  // A second shutdown() and a flush() with the file already closed must do no harm: the record
  // after them still has to reach the console.
  shutdown();
  flush();
  info("console only");
  EXPECT_EQ(read_file(dir.path() / "desktop.log.2025-03-07"),
            "2025-03-07T08:00:00.000000Z  INFO nestora_desktop: to both\n");
  EXPECT_EQ(lines_of(console_text()).size(), 2u);
}

// ---- redaction ----

TEST_F(LoggingTest, RegisteredSecretsNeverReachAnOutput) {
  const std::string trust = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // The double quote is the point of this value. The debug form writes it with a backslash, so a
  // search for the plain secret alone would miss it in the token field.
  const std::string token = "7391:AAF-bot_t0ken\"x";
  // Registered before install(), so secrets must not be lost when a new logger takes over.
  register_secret(trust);
  register_secret(token);
  register_secret("");  // ignored

  TempDir dir;
  Options options = console_options();
  options.log_dir = dir.path();
  options.files = platform::log_file_system();
  ASSERT_TRUE(install(std::move(options)));
  info("secret " + trust + " in the message",
       {field("env", "ZAV_RELAY_TRUST_SECRET=" + trust), debug_field("token", token), field("raw", token)});
  flush();

  const std::string expected_tail =
      "secret [redacted] in the message env=ZAV_RELAY_TRUST_SECRET=[redacted] token=\"[redacted]\" raw=[redacted]";
  const std::string outputs[] = {console_text(), read_file(dir.path() / log_files(dir.path()).at(0))};
  for (const std::string& text : outputs) {
    EXPECT_EQ(text.find(trust), std::string::npos) << text;
    // Looks for a piece without the quote, which would show up whether the token leaked plain or
    // escaped.
    EXPECT_EQ(text.find("bot_t0ken"), std::string::npos) << text;
    // Absence alone would also hold for a line that was never written, so the line with its
    // markers has to be there too.
    EXPECT_NE(text.find(expected_tail), std::string::npos) << text;
  }
}

TEST_F(LoggingTest, ShortSecretsAreNotRedacted) {
  // Too short to be told apart from ordinary text: a one-character token would rewrite every
  // "1" of every record.
  register_secret("1");
  // These two values sit on either side of the limit: 15 characters are left as they are, 16 are
  // replaced. The "1" must survive as well, in attempt=1.
  register_secret("fifteen-chars-x");
  register_secret("sixteen-chars-xy");
  ASSERT_TRUE(install(console_options()));
  info("post_progress connect failed (worker mid-restart?), retrying",
       {field("attempt", 1), field("a", "fifteen-chars-x"), field("b", "sixteen-chars-xy")});
  const auto lines = lines_of(console_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27),
            "  INFO nestora_desktop: post_progress connect failed (worker mid-restart?), retrying attempt=1 "
            "a=fifteen-chars-x b=[redacted]");
}

// ---- start-up set-up ----

class LoggingSetupTest : public LoggingTest {
 protected:
  Config config_;
  Paths paths_;
  TempDir profile_;
  // Both variables are cleared for the whole test, so that the settings of whoever runs it do not
  // change the result. Tests that need a value set it in a narrower scope on top.
  ScopedEnv filter_env_{"NESTORA_LOG", std::nullopt};
  ScopedEnv no_color_{"NO_COLOR", std::nullopt};

  LoggingSetupTest() { paths_.profile = profile_.path(); }
  fs::path data_dir() const { return profile_.path() / ".zav" / "data" / "nestora" / "desktop"; }
  // Expects exactly one dated file and returns its text. The checks are EXPECTs because an ASSERT
  // cannot be used in a function that returns a value, which is also why the empty case returns by
  // itself before names[0] is touched.
  std::string day_file_text() {
    const auto names = log_files(data_dir());
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return {};
    EXPECT_EQ(names[0].rfind("desktop.log.", 0), 0u);
    EXPECT_EQ(names[0].size(), std::string("desktop.log.2025-03-07").size());
    return read_file(data_dir() / names[0]);
  }
};

TEST_F(LoggingSetupTest, CreatesTheWholeChainAndSaysWhereItLogs) {
  ASSERT_FALSE(fs::exists(profile_.path() / ".zav"));
  ASSERT_TRUE(setup(config_, paths_, platform::log_file_system(), console_));
  ASSERT_TRUE(fs::is_directory(data_dir()));
  debug("not by default");
  shutdown();

  const auto lines = lines_of(day_file_text());
  ASSERT_EQ(lines.size(), 1u);
  // Position 26 is the Z that ends the time, so the real time of the run stays out of the
  // comparison.
  EXPECT_EQ(lines[0].substr(26), "Z  INFO nestora_desktop: logging to file log_dir=" + data_dir().string());
}

#ifdef _WIN32
TEST_F(LoggingSetupTest, CreatesOwnerOnlyFoldersAndFiles) {
  // A folder that is already there keeps its access list; the ones created are the user's.
  fs::create_directory(profile_.path() / ".zav");
  // Read before setup() runs, since a folder may inherit its rules from its parent and they cannot
  // be written down in advance.
  const std::string existing = support::access_rules(profile_.path() / ".zav");
  ASSERT_TRUE(setup(config_, paths_, platform::log_file_system(), console_));
  shutdown();

  EXPECT_EQ(support::access_rules(profile_.path() / ".zav"), existing);
  for (const fs::path& folder :
       {profile_.path() / ".zav" / "data", profile_.path() / ".zav" / "data" / "nestora", data_dir()}) {
    EXPECT_EQ(support::access_rules(folder), support::private_access_rules()) << folder;
  }
  const auto names = log_files(data_dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(support::access_rules(data_dir() / names[0]), support::private_access_rules());
}
#else
TEST_F(LoggingSetupTest, CreatesOwnerOnlyFoldersAndFiles) {
  // Under this mask, default modes would give 0755 folders and 0644 files. The 0700 and 0600
  // expected below can then only come from modes the logger asks for. The mask belongs to the
  // whole process, so it is put back once logging has stopped.
  const mode_t old_umask = ::umask(022);
  // A folder that is already there keeps its wider mode; the ones created are the owner's.
  fs::create_directory(profile_.path() / ".zav");
  ::chmod((profile_.path() / ".zav").c_str(), 0755);
  ASSERT_TRUE(setup(config_, paths_, platform::log_file_system(), console_));
  shutdown();
  ::umask(old_umask);

  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits, which stat returns in the same number as the permissions.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(profile_.path() / ".zav"), 0755u);
  for (const fs::path& folder :
       {profile_.path() / ".zav" / "data", profile_.path() / ".zav" / "data" / "nestora", data_dir()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  const auto names = log_files(data_dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(mode_of(data_dir() / names[0]), 0600u);
}
#endif

TEST_F(LoggingSetupTest, RefusesADaysLogPathThatIsNotARegularFile) {
  // setup() takes no clock, so the name of today's file is worked out here from the real time, in
  // UTC as the logger does.
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const fs::path path = data_dir() / (std::string("desktop.log.") + date);
  const fs::path elsewhere = profile_.path() / "elsewhere.txt";

  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
#ifndef _WIN32
  // Opened by the fifo case and looked at after logging; -1 means the case has no fifo.
  int reader = -1;
#endif
  const Case cases[] = {
#ifdef _WIN32
      {"folder", [&] { fs::create_directories(path / "inside"); }},
#else
      // A reader on the other end, so opening it for writing succeeds at once.
      {"fifo",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // Without O_NONBLOCK this open would wait for a writer that has not come yet.
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"symlink",
       [&] {
         // The link leads to an ordinary file, so a check that followed it would find nothing
         // wrong. The refusal has to come from looking at the link itself.
         std::ofstream(elsewhere) << "not a log\n";
         fs::create_symlink(elsewhere, path);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The end of each round removes the whole tree, so the folder has to be made again before
    // something can be put in the log file's place.
    fs::create_directories(data_dir());
    c.arrange();
    std::FILE* console = support::temporary_file();
    ASSERT_NE(console, nullptr);
    // Succeeds even though the file is refused: logging goes on with the console alone, and the
    // first line there says why.
    ASSERT_TRUE(setup(config_, paths_, platform::log_file_system(), console));
    info("still logging");
    shutdown();
    Options quiet;
    quiet.console = nullptr;
    // Takes the console away from the logger before it is read and closed here.
    ASSERT_TRUE(install(std::move(quiet)));

    std::rewind(console);
    std::string text(8192, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), console));
    std::fclose(console);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(
        lines[0].substr(27),
        " \x1b[33m WARN\x1b[0m nestora_desktop: log file is not a regular file, logging to the console only path=" +
            path.string());
    EXPECT_EQ(lines[1].substr(27), " \x1b[32m INFO\x1b[0m nestora_desktop: still logging");
#ifdef _WIN32
    EXPECT_TRUE(fs::is_directory(path / "inside"));
#else
    if (reader >= 0) {
      char buf[64];
      // 0 means that no writer has the fifo open, and -1 that one has but nothing was written.
      // Only a positive count would be log text.
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a record went into the fifo";
      ::close(reader);
      reader = -1;
    }
#endif
    // Exists only after the symlink case, where a record written through the link would have been
    // added to it.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), "not a log\n");
    }
    fs::remove_all(profile_.path() / ".zav");
  }
}

TEST_F(LoggingSetupTest, FilterFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool debug_passes;
  };
  // An unusable or empty value does not make setup() fail; it leaves the default, which keeps
  // debug records out.
  const Case cases[] = {
      {std::nullopt, false}, {"bogus", false}, {"", false}, {"debug", true}, {"warn,nestora_desktop=debug", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("NESTORA_LOG", c.value);
    ASSERT_TRUE(setup(config_, paths_, platform::log_file_system(), console_));
    debug("a debug record");
    shutdown();
    const std::string text = day_file_text();
    EXPECT_EQ(text.find("a debug record") != std::string::npos, c.debug_passes) << text;
    // Starts the next round without a log file, as records of this round would otherwise be found
    // again in the same day's file.
    fs::remove_all(profile_.path() / ".zav");
  }
}

TEST_F(LoggingSetupTest, ColourUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // An empty NO_COLOR counts the same as an unset one; only a value with text in it turns colour
  // off.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    ScopedEnv env("NO_COLOR", c.no_color);
    std::FILE* console = support::temporary_file();
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(setup(config_, paths_, platform::log_file_system(), console));
    error("boom");
    shutdown();
    Options quiet;
    quiet.console = nullptr;
    ASSERT_TRUE(install(std::move(quiet)));

    std::rewind(console);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), console));
    std::fclose(console);
    if (c.colour) {
      EXPECT_NE(text.find("Z \x1b[32m INFO\x1b[0m nestora_desktop: logging to file"), std::string::npos) << text;
      EXPECT_NE(text.find("Z \x1b[31mERROR\x1b[0m nestora_desktop: boom\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_NE(text.find("Z  INFO nestora_desktop: logging to file"), std::string::npos) << text;
      EXPECT_NE(text.find("Z ERROR nestora_desktop: boom\n"), std::string::npos) << text;
    }
    const std::string file = day_file_text();
    // Colour is a matter of the console alone: the file must be free of escape codes in the
    // coloured rounds too.
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    EXPECT_NE(file.find(" ERROR nestora_desktop: boom\n"), std::string::npos) << file;
    fs::remove_all(profile_.path() / ".zav");
  }
}

TEST_F(LoggingSetupTest, ConsoleOnlyWithoutADataDirectory) {
  // With an ordinary file of this name in the way, the folders below it cannot be created. The
  // other round uses Paths in which no profile has been set.
  std::ofstream(profile_.path() / ".zav") << "a file where the folder belongs\n";
  Paths unknown;
  for (const Paths& paths : {unknown, paths_}) {
    ASSERT_TRUE(setup(config_, paths, platform::log_file_system(), console_));
    info("still logging");
    flush();
    shutdown();
  }
  const auto lines = lines_of(console_text());
  // Each of the two rounds leaves just its own record, so falling back to the console adds no line
  // about it.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(27), " \x1b[32m INFO\x1b[0m nestora_desktop: still logging");
  // Nothing else was created in the profile, and the file in the way is still there.
  EXPECT_EQ(log_files(profile_.path()), std::vector<std::string>{".zav"});
}

}  // namespace
}  // namespace nestora::logging
