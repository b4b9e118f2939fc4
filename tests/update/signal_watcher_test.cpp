/*
 * Runs the update signal watcher on the test's thread, with a scripted sleeper as its clock. Each
 * pause first runs one step of the test, which may write, change or remove the signal file, and
 * the watcher then takes its look; when the steps run out the sleeper reports a stop and the
 * watcher returns. The two flows it can start are replaced by recorders, so a test compares which
 * flow was chosen, for which channel and with which log records. The last test leaves the real
 * interactive flow in place.
 */
#include "update/signal_watcher.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "flow_fixture.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the pauses and runs the test's step before each look; reports a stop once the
// steps are used up, which ends the watcher.
class ScriptedSleeper final : public Sleeper {
 public:
  // The number of steps is the number of looks, so a test that needs a look without any change
  // passes an empty step.
  explicit ScriptedSleeper(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
  using Sleeper::sleep_for;
  // The pause is noted before the check for the end, so the one that stops the watcher counts too:
  // n steps leave n + 1 pauses.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    pauses.push_back(d);
    if (next_ >= steps_.size()) return false;
    // The index moves on before the step runs, and the step is finished before the watcher looks,
    // so no locking is needed.
    steps_[next_++]();
    return true;
  }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
};

// Holds what the recorders saw. A test that loops over cases clears started_ and the logs itself
// and drops the app, since these outlive a single watch() call.
class SignalWatcher : public update_test::FlowFixture {
 protected:
  // Runs the watcher on this thread for as many looks as there are steps.
  void watch(std::vector<std::function<void()>> steps) {
    sleeper_script_ = std::make_shared<ScriptedSleeper>(std::move(steps));
    // Has to come before the watcher starts; its first pause already runs the first step.
    app().runtime().set_sleeper(sleeper_script_);
    SignalWatcherOptions options;
    options.remove = remove_;
    options.start_silent = [this](const App&, UpdateSignal s) {
      // The channel becomes part of the entry, so one string comparison checks both the flow and
      // its target. The full signal is kept as well, for tests that look at the other members.
      started_.push_back("silent " + s.channel_id), silent_.push_back(s);
    };
    options.start_interactive = [this](const App&) { started_.push_back("interactive"); };
    // Returns only when the script has ended, so a test can check the results right after watch().
    update_signal_watcher(app(), {}, options);
  }
  void drop(std::string_view content) {
    fs::create_directories(data_dir());
    update_test::write_file(signal_path(), content);
  }
  // Takes off the start record, and only if it comes first, so tests can list just what the looks
  // produced.
  std::vector<std::string> watcher_records() const {
    auto all = records();
    if (!all.empty() && all.front().starts_with("INFO nestora_desktop: update signal watcher started"))
      all.erase(all.begin());
    return all;
  }

  std::shared_ptr<ScriptedSleeper> sleeper_script_;
  // Left empty except where a test sets it; with it empty the tests still expect the file to be
  // removed.
  std::function<Result<void>(const fs::path&)> remove_;
  std::vector<std::string> started_;
  std::vector<UpdateSignal> silent_;
};

TEST_F(SignalWatcher, ContentsDecideTheFlow) {
  const std::string legacy = "INFO nestora_desktop: update signal: legacy format, falling back to interactive flow";
  const std::string silent = "INFO nestora_desktop: update signal: silent + chat-progress mode channel=C1";
  // The four required members without their braces, so that a case can add further members or text
  // around them.
  const std::string four =
      R"("channel_id":"C1","workspace_id":"W1","worker_url":"http://127.0.0.1:48791","bot_token":"tok")";
  struct Case {
    std::string content;
    std::string flow;  // "" for none
  };
  // An object needs the four members as strings; requested_at may be missing, null or a string,
  // and unknown members are ignored. A duplicate member, a wrong type or text after the object
  // makes it a legacy request. The array form needs its fifth element even when that is null.
  // Bytes that are not UTF-8 start no flow at all, while an empty file counts as a legacy request.
  const std::vector<Case> cases = {
      {"", "interactive"},
      {"please update", "interactive"},
      {"{" + four + "}", "silent C1"},
      {R"({"channel_id":"C1","worker_url":"http://127.0.0.1:48791","bot_token":"tok"})", "interactive"},
      {"{" + four + R"(,"requested_at":17})", "interactive"},
      {"{" + four + R"(,"requested_at":null})", "silent C1"},
      {"{" + four + R"(,"requested_at":"2026-12-16T10:00:00Z"})", "silent C1"},
      {"{" + four + R"(,"extra":[1,2],"more":{"x":1}})", "silent C1"},
      {"  {" + four + "}\r\n", "silent C1"},
      {"{" + four + "}\nthen text", "interactive"},
      {"{" + four + R"(,"channel_id":"C2"})", "interactive"},
      {"{" + four + R"(,"requested_at":null,"requested_at":"x"})", "interactive"},
      {R"({"channel_id":1,"workspace_id":"W1","worker_url":"u","bot_token":"t"})", "interactive"},
      {R"(["C1","W1","http://127.0.0.1:48791","tok",null])", "silent C1"},
      {R"(["C1","W1","http://127.0.0.1:48791","tok","2026-12-16"])", "silent C1"},
      {R"(["C1","W1","http://127.0.0.1:48791","tok"])", "interactive"},
      {R"(["C1","W1","http://127.0.0.1:48791","tok",5])", "interactive"},
      {R"({"channel_id":"","workspace_id":"","worker_url":"","bot_token":""})", "silent "},
      {"\xff\xfe{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    logs_.clear();
    started_.clear();
    app_.reset();
    drop(c.content);
    // The first look acts on the file; the second finds it gone and must add nothing.
    watch({[] {}, [] {}});

    EXPECT_FALSE(fs::exists(signal_path()));
    EXPECT_EQ(started_, c.flow.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.flow});
    std::vector<std::string> expected;
    if (c.flow.empty()) {
      expected = {"WARN nestora_desktop: failed to read update signal err=file is not valid UTF-8"};
    } else if (c.flow == "interactive") {
      expected = {legacy};
    } else {
      // Cuts off the seven characters of "silent ". For the case with an empty channel the entry
      // is exactly that long, so substr(7) gives an empty string and does not throw.
      expected = {"INFO nestora_desktop: update signal: silent + chat-progress mode channel=" + c.flow.substr(7)};
    }
    EXPECT_EQ(watcher_records(), expected);
    // Two looks, five seconds after the end of each pass; the third pause ends the test.
    EXPECT_EQ(sleeper_script_->pauses, std::vector<std::chrono::milliseconds>(3, 5s));
  }
  ASSERT_FALSE(silent_.empty());
  // silent_ is not cleared between cases. Its last entry comes from the case with empty strings,
  // so the one before it is the array with a date.
  const auto& positional = silent_.at(silent_.size() - 2);
  EXPECT_EQ(positional.worker_url, "http://127.0.0.1:48791");
  EXPECT_EQ(positional.bot_token, "tok");
  EXPECT_EQ(positional.requested_at, "2026-12-16");
}

// Unlike the odd files in the next test, a folder is not removed.
TEST_F(SignalWatcher, AFolderInThePlaceOfTheFileIsReportedAndLeftAlone) {
  fs::create_directories(signal_path());
  watch({[] {}});
  EXPECT_EQ(watcher_records(),
            std::vector<std::string>{"WARN nestora_desktop: failed to read update signal err=Is a directory"});
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(fs::is_directory(signal_path()));
}

#ifndef _WIN32  // fifos, devices and POSIX links; the Windows side is tested in the OS layer
// Whoever can write the data folder chooses what lies at the path. Each of these is refused
// at once and removed, and the request dropped after it is still acted on.
TEST_F(SignalWatcher, WhatIsNoSmallRegularFileIsRefusedAndLaterRequestsAreSeen) {
  const std::string legacy = "INFO nestora_desktop: update signal: legacy format, falling back to interactive flow";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string err;
  };
  // The linked file holds a text that would be accepted by itself, so it is refused for being a
  // link. The big file is 1,048,576 bytes of spaces, far over the limit.
  const std::vector<Case> cases = {
      // Nobody writes to it: an open that waited for a writer would hold the watcher for good.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"link to a request",
       [](const fs::path& p) {
         update_test::write_file(p.parent_path() / "elsewhere", "please update");
         fs::create_symlink(p.parent_path() / "elsewhere", p);
       },
       "not a regular file"},
      {"big file", [](const fs::path& p) { update_test::write_file(p, std::string(1 << 20, ' ')); },
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    started_.clear();
    app_.reset();
    fs::create_directories(data_dir());
    c.make(signal_path());
    // Should the watcher wait on the fifo after all, a writer comes by at the end of the
    // test's patience, so the failure is reported rather than the test held.
    std::atomic<bool> done = false;
    // Polls for up to 300 times 100 ms, about 30 s, and leaves early once done is set. The jthread
    // joins at the end of each case, so the variables it captures by reference outlive it.
    std::jthread unblock([&, path = signal_path()](std::stop_token) {
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
      if (done || !fs::is_fifo(fs::symlink_status(path))) return;
      // Opening the write end releases a reader that is stuck in open(). With O_NONBLOCK this call
      // fails at once when there is no reader, so the helper cannot get stuck itself.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    // The first look meets the odd file. The second step then writes to the same path, which must
    // be free by then, or the write would go into the fifo or through the link.
    watch({[] {}, [this] { drop("please update"); }});
    done = true;

    EXPECT_EQ(watcher_records(),
              (std::vector<std::string>{"WARN nestora_desktop: failed to read update signal err=" + c.err, legacy}));
    EXPECT_EQ(started_, std::vector<std::string>{"interactive"});
    // Looks at the path itself, so a link left behind would be noticed whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(signal_path())));
    if (fs::exists(data_dir() / "elsewhere")) {
      EXPECT_EQ(support::read_file(data_dir() / "elsewhere"), "please update") << "what the link named is untouched";
    }
  }
}
#endif

TEST_F(SignalWatcher, StartsAndThenStaysQuietWithoutAFile) {
  watch({[] {}, [] {}, [] {}});
  EXPECT_EQ(records(), std::vector<std::string>{"INFO nestora_desktop: update signal watcher started signal_path=" +
                                                signal_path().string()});
  EXPECT_TRUE(started_.empty());
  // Three looks and the pause that ends the script: the watcher keeps looking although it finds
  // nothing.
  EXPECT_EQ(sleeper_script_->pauses.size(), 4u);
}

TEST_F(SignalWatcher, GivesUpWithoutAProfileFolder) {
  // Built by hand with empty paths, because the fixture's own app has a profile folder.
  App app(config_, Paths{}, desktop_, std::string(64, 'a'));
  auto sleeper = std::make_shared<RecordingSleeper>(3);
  app.runtime().set_sleeper(sleeper);
  update_signal_watcher(app, {});
  EXPECT_EQ(records(), std::vector<std::string>{"WARN nestora_desktop: update signal watcher: no home dir, giving up"});
  // It returns before its first pause, so it does not go on looking for a file it has no path for.
  EXPECT_TRUE(sleeper->pauses().empty());
}

TEST_F(SignalWatcher, AFileThatCannotBeRemovedIsActedOnOnceUntilItChanges) {
  int removals = 0;
  // Reports a failure and leaves the file where it is, so the next look finds it again.
  remove_ = [&](const fs::path&) -> Result<void> {
    ++removals;
    return Error{"Operation not permitted"};
  };
  const std::string warn = "WARN nestora_desktop: failed to remove update signal file err=Operation not permitted";
  const std::string legacy = "INFO nestora_desktop: update signal: legacy format, falling back to interactive flow";
  drop("old format");
  watch({
      [] {},                               // acted on
      [] {},                               // same file: skipped
      [] {},                               // still skipped
      [&] { drop("old format, again"); },  // changed: acted on
      [&] { fs::remove(signal_path()); },  // gone
      [&] { drop("old format, again"); },  // back: acted on
  });
  // Looks one, four and six start a flow. The sixth finds the same text as the fourth, but the
  // file was gone in between, so it counts as a new request.
  EXPECT_EQ(started_, std::vector<std::string>(3, "interactive"));
  EXPECT_EQ(watcher_records(), (std::vector<std::string>{warn, legacy, warn, legacy, warn, legacy}));
  // Each skipped look still tries to remove the file, quietly.
  EXPECT_EQ(removals, 5);
}

TEST_F(SignalWatcher, ALegacyRequestRunsTheRealInteractiveFlowAsATask) {
  drop("update please");
  App& a = app(false);  // no self-updater: the flow ends with its dialog
  a.runtime().set_sleeper(std::make_shared<RecordingSleeper>(1));
  // No options are passed, so the flow is the product's own.
  update_signal_watcher(a, {});

  // The flow runs as a task and may still be working when the watcher has returned, so the test
  // waits for the dialog, for 20 s at most.
  const auto shown = desktop_->wait_for_notices(1, 20s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.text, "Update check failed: no self-updater on this build");
  EXPECT_EQ(shown[0].notice.kind, platform::DialogKind::Error);
}

}  // namespace
}  // namespace nestora
