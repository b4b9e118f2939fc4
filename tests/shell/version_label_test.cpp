// The tray's version label: the rule, the poller's rhythm and records, the file refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "shell/version_label.h"
#include "support/child_process.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Checks how the version text is chosen and applied, with a loopback server as the control plane
// and a temporary home for the services-version file. Tray ties both to an App and a fake menu
// item that records the texts set on it. Most poller tests run the loop on the test's own thread
// and end it through a replaced sleeper, which must be set before the poller starts; one runs it
// as a runtime task on the real clock. The refresh path is called directly, alone or between
// poller cycles.
TEST(VersionLabel, Rule) {
  struct {
    std::optional<std::string> services;
    const char* label;
  } cases[] = {
      {std::nullopt, "Version 0.0.72"},
      {"0.0.72", "Version 0.0.72"},
      {"dev", "Version 0.0.72"},
      {" 0.0.72", "Tray 0.0.72 \u00b7 Services  0.0.72"},
      {"0.0.73", "Tray 0.0.72 \u00b7 Services 0.0.73"},
      {"DEV", "Tray 0.0.72 \u00b7 Services DEV"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_label("0.0.72", c.services), c.label);
}

// Member order matters: app is built from desktop and home, so they are declared before it, and
// being last it is destroyed first, while the home folder still exists.
struct Tray {
  std::shared_ptr<support::FakeDesktop> desktop = std::make_shared<support::FakeDesktop>();
  std::shared_ptr<support::FakeMenuItem> item =
      std::make_shared<support::FakeMenuItem>(platform::MenuItemSpec{"version", "Version 0.0.72", false, {}});
  support::TempDir home;
  App app;

  explicit Tray(const std::string& control_url)
      : app(config(control_url), Paths{home.path()}, desktop, std::string(64, '0')) {
    // The poller and the refresh change this item, so it is registered before either can run.
    app.register_version_menu_item(item);
  }
  // Static because it runs in the initialiser list, before app exists.
  static Config config(const std::string& control_url) {
    Config c = Config::product();
    c.control_url = control_url;
    return c;
  }
};

TEST(VersionLabelPoller, PausesThreeThenThirtySecondsAndLogsOncePerChange) {
  support::LogCapture logs;
  test::LoopbackServer server;
  // Atomic because the handler runs on a server thread.
  std::atomic<int> calls{0};
  server.get("/version", [&](const httplib::Request&, httplib::Response& res) {
    // The second answer differs only in an extra field, so it yields the same label. From the
    // fourth request on, the index stays at 3 and the reply is not JSON.
    const char* answers[] = {R"({"version":"0.0.73"})", R"({"version":"0.0.73","x":1})", R"({"version":"dev"})",
                             "not json"};
    res.set_content(answers[std::min(calls++, 3)], "application/json");
  });
  Tray tray(server.url());
  auto sleeper = std::make_shared<RecordingSleeper>(4);
  tray.app.runtime().set_sleeper(sleeper);
  // The empty stop token can never request a stop, so the sleeper alone ends the loop.
  version_label_poller(tray.app, {});

  // The short pause comes before the first request. After that it is 30 s, whether or not the
  // label changed.
  EXPECT_THAT(sleeper->pauses(), ElementsAre(3000ms, 30000ms, 30000ms, 30000ms));
  // Two answers of 0.0.73 set the text once; "dev" then brings back the plain label.
  EXPECT_THAT(tray.item->texts_set(), ElementsAre("Tray 0.0.72 \u00b7 Services 0.0.73", "Version 0.0.72"));
  auto infos = logs.matching(" INFO nestora_desktop: tray version label updated label=");
  ASSERT_EQ(infos.size(), 2u) << logs.text();
  EXPECT_THAT(infos[0], ::testing::EndsWith("label=Tray 0.0.72 \u00b7 Services 0.0.73"));
  EXPECT_THAT(infos[1], ::testing::EndsWith("label=Version 0.0.72"));
}

TEST(VersionLabelPoller, ControlPlaneDownAppliesTheShellVersionOnceAndSetTextFailureWarns) {
  support::LogCapture logs;
  Tray tray("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  tray.app.runtime().set_sleeper(std::make_shared<RecordingSleeper>(3));
  version_label_poller(tray.app, {});
  // The item already began with this text, yet the first label is still set once: the poller does
  // not take the starting text as its own last result.
  EXPECT_THAT(tray.item->texts_set(), ElementsAre("Version 0.0.72"));
  EXPECT_EQ(logs.matching("tray version label updated label=Version 0.0.72").size(), 1u);

  // One capture serves both halves, so the records of the first poller are dropped here.
  logs.clear();
  Tray failing("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  failing.item->fail_set_text("menu gone");
  failing.app.runtime().set_sleeper(std::make_shared<RecordingSleeper>(2));
  version_label_poller(failing.app, {});
  EXPECT_EQ(logs.matching(" WARN nestora_desktop: tray version label set_text failed err=menu gone").size(), 1u);
}

TEST(VersionLabelPoller, AQuietControlPlaneDoesNotOutliveTheShell) {
  test::LoopbackServer server;
  server.silent("GET", "/version");
  Tray tray(server.url());
  auto app = tray.app;
  // The task holds its own copy of the App and passes on the runtime's stop token, through which
  // the shutdown reaches the poller.
  app.runtime().spawn("version_label_poller", [app](std::stop_token stop) { version_label_poller(app, stop); });
  // The first pause is 3 s on the real clock; the request then waits with no limit.
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  // The request is still unanswered here, so the stop has to break off the wait itself for no task
  // to be left after 10 s.
  EXPECT_EQ(app.runtime().shutdown(10s), 0u);
}

// Runs `between(n)` in place of the n-th pause (from 0) and ends the poller after `pauses`.
class StepSleeper final : public Sleeper {
 public:
  StepSleeper(int pauses, std::function<void(int)> between) : pauses_(pauses), between_(std::move(between)) {}
  using Sleeper::sleep_for;
  // Ignores the duration and the token. With pauses_ at 3, the first three calls run between_ with
  // 0, 1 and 2, and the fourth returns false without running it.
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override {
    if (done_ == pauses_) return false;
    between_(done_++);
    return true;
  }

 private:
  int pauses_;
  int done_ = 0;
  std::function<void(int)> between_;
};

// Tray events between the poller's cycles: the control plane's answer stands until it stops
// answering, and only then does the file speak.
TEST(VersionLabel, ATrayEventNeverUndoesWhatTheControlPlaneSaid) {
  support::LogCapture logs;
  test::LoopbackServer server;
  // Written on the poller's thread and read on the server's.
  std::atomic<bool> up{true};
  server.get("/version", [&](const httplib::Request&, httplib::Response& res) {
    if (up) {
      res.set_content(R"({"version":"0.0.73"})", "application/json");
    } else {
      res.status = 503;
    }
  });
  Tray tray(server.url());
  const auto file = tray.home.path() / ".zav" / "data" / "nestora" / "services-version";
  std::filesystem::create_directories(file.parent_path());
  std::vector<std::string> after_refresh;
  auto refresh = [&] {
    refresh_version_label(tray.app);
    after_refresh.push_back(tray.item->text());
  };
  tray.app.runtime().set_sleeper(std::make_shared<StepSleeper>(3, [&](int pause) {
    // Pause 0 precedes cycle 1, so pause 1 falls between cycle 1, which heard 0.0.73, and cycle 2.
    if (pause != 1) return;
    refresh();  // no file
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the refresh reads it.
    std::ofstream(file) << "0.0.74\n";
    refresh();
    // From cycle 2 on the server replies 503, which counts as no answer.
    up = false;
  }));
  version_label_poller(tray.app, {});
  // With the file gone and the control plane silent, only the shell's own version is left.
  std::filesystem::remove(file);
  refresh();

  EXPECT_THAT(after_refresh, ElementsAre("Tray 0.0.72 \u00b7 Services 0.0.73", "Tray 0.0.72 \u00b7 Services 0.0.73",
                                         "Version 0.0.72"));
  // Cycle 1 heard 0.0.73; cycle 2 nothing, so the file's 0.0.74; cycle 3 the same again; the
  // last refresh found neither.
  EXPECT_THAT(tray.item->texts_set(),
              ElementsAre("Tray 0.0.72 \u00b7 Services 0.0.73", "Tray 0.0.72 \u00b7 Services 0.0.74", "Version 0.0.72"));
  // Three texts were set but two logged: the last came from the refresh, which writes no record.
  EXPECT_EQ(logs.matching("tray version label updated").size(), 2u) << logs.text();
}

TEST(RefreshVersionLabel, ReadsTheTrimmedFileSilently) {
  struct {
    std::optional<std::string> content;
    const char* label;
  } cases[] = {
      {"0.0.72\n", "Version 0.0.72"}, {"  0.0.73 \r\n", "Tray 0.0.72 \u00b7 Services 0.0.73"},
      {"dev", "Version 0.0.72"},      {"", "Version 0.0.72"},
      {"\xff\xfe", "Version 0.0.72"}, {std::nullopt, "Version 0.0.72"},
  };
  support::LogCapture logs;
  for (const auto& c : cases) {
    // A new home for each case keeps one case's file from reaching the next.
    Tray tray("http://127.0.0.1:1");
    auto dir = tray.home.path() / ".zav" / "data" / "nestora";
    std::filesystem::create_directories(dir);
    if (c.content) std::ofstream(dir / "services-version", std::ios::binary) << *c.content;
    refresh_version_label(tray.app);
    EXPECT_EQ(tray.item->text(), c.label);
  }
  // Read on the main thread at every hover: what is no small regular file counts as absent,
  // without following a link or waiting on a fifo.
  const std::vector<std::function<void(const std::filesystem::path&)>> hostile = {
      [](const auto& p) {
        // The target holds a valid version, so following the link would give "Tray 0.0.72 ·
        // Services 0.0.73" and fail the check.
        std::ofstream(p.parent_path() / "elsewhere") << "0.0.73";
        std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
      },
      [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
      [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const auto& p) { std::ofstream(p) << "0.0.73" << std::string(1 << 20, ' '); },
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    Tray tray("http://127.0.0.1:1");
    auto dir = tray.home.path() / ".zav" / "data" / "nestora";
    std::filesystem::create_directories(dir);
    // Each entry creates the path itself, so only the folder exists beforehand. The last one is 6
    // + 1048576 bytes that trim to a valid 0.0.73, so only its size can rule it out.
    hostile[i](dir / "services-version");
    refresh_version_label(tray.app);
    EXPECT_EQ(tray.item->text(), "Version 0.0.72");
  }
  // Covers both loops: neither a bad file nor a missing one may leave a log line.
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace nestora
