// Entry rules, the menu table and the dispatcher, against the recording desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/app.h"
#include "shell/entry.h"
#include "shell/setup.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using ::testing::ElementsAre;

// Builds an App on a fake desktop that records opened addresses, notices and exits, then calls the
// menu functions and compares the records. Some menu items do their work in tasks on the App's
// runtime, so those tests shut the runtime down or wait for notices before the final check.
// Opening the workspace directly and quitting are checked at once. The exit flag is the one state
// shared between tests, since each test makes its own App and desktop.
App make_app(std::shared_ptr<support::FakeDesktop> desktop) {
  Config config = Config::product();
  config.web_client_url = "https://web.example.test";
  return App(config, Paths{}, desktop, std::string(64, 'a'));
}

TEST(RelayTrustSecret, Is64LowercaseHexAndFreshEachTime) {
  auto a = generate_relay_trust_secret();
  auto b = generate_relay_trust_secret();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // The whole string must match, so a 65th character or an uppercase digit fails.
  EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{64}$"))) << *a;
  // 64 hex digits carry 256 bits, so two random values do not meet by chance in practice.
  EXPECT_NE(*a, *b);
}

TEST(MenuTable, RowsInDisplayOrder) {
  auto rows = menu_rows(Config::product());
  // Must stop the test on a mismatch: the loop below indexes both the rows and the ten expected
  // entries.
  ASSERT_EQ(rows.size(), 10u);
  struct Expected {
    const char* id;
    const char* label;
    // Null means the row must have no accelerator at all, which differs from an empty one.
    const char* accelerator;
    bool enabled;
  };
  const Expected expected[] = {
      {"create_workspace", "Create Workspace\u2026", nullptr, true},
      {"create_agent", "Create Agent\u2026", nullptr, true},
      {"pair_device", "Pair new device\u2026", nullptr, true},
      {"", "", nullptr, true},
      {"open_workspace", "Open Workspace", "CmdOrCtrl+O", true},
      {"", "", nullptr, true},
      {"check_updates", "Check for updates\u2026", nullptr, true},
      {"version", "Version 0.0.72", nullptr, false},
      {"", "", nullptr, true},
      {"quit", "Quit ZAV Nestora", "CmdOrCtrl+Q", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].id, expected[i].id);
    EXPECT_EQ(rows[i].label, expected[i].label);
    EXPECT_EQ(rows[i].enabled, expected[i].enabled);
    EXPECT_EQ(rows[i].accelerator.has_value(), expected[i].accelerator != nullptr);
    if (expected[i].accelerator) {
      EXPECT_EQ(*rows[i].accelerator, expected[i].accelerator);
    }
  }
}

TEST(Dispatcher, OpenWorkspaceOpensTheWebClientAndVersionDoesNothing) {
  auto desktop = std::make_shared<support::FakeDesktop>();
  App app = make_app(desktop);
  // A known id without an action and an unknown id are treated alike: neither opens anything.
  dispatch_menu_event(app, "version");
  dispatch_menu_event(app, "no_such_item");
  EXPECT_TRUE(desktop->opened_urls().empty());
  dispatch_menu_event(app, "open_workspace");
  // Opened from a task, which the opener may keep waiting.
  app.runtime().shutdown(std::chrono::seconds(10));
  // The exact list also covers the two earlier events: an address opened late by a task of theirs
  // would show up here as a second entry.
  EXPECT_THAT(desktop->opened_urls(), ElementsAre("https://web.example.test"));
  EXPECT_TRUE(desktop->exits().empty());
  EXPECT_TRUE(desktop->notices().empty());
}

TEST(Dispatcher, OpenWorkspaceFailureIsLoggedAndTheAddressShown) {
  support::LogCapture log;
  auto desktop = std::make_shared<support::FakeDesktop>();
  desktop->fail_open_url("xdg-open: exit status 3");
  App app = make_app(desktop);
  // Called directly, not through the dispatcher, so the failure is already logged and shown when
  // it returns and no shutdown is needed.
  open_workspace(app);
  auto errors = log.matching("failed to open workspace URL");
  ASSERT_EQ(errors.size(), 1u) << log.text();
  EXPECT_THAT(errors[0], ::testing::HasSubstr("ERROR nestora_desktop: failed to open workspace URL err=xdg-open: exit status 3"));
  auto shown = desktop->notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.title, "ZAV Nestora");
  EXPECT_THAT(shown[0].notice.text, ::testing::EndsWith("\n\nhttps://web.example.test"));
}

TEST(Dispatcher, CheckForUpdatesTwiceRunsTwoUpdateTasksSideBySide) {
  auto desktop = std::make_shared<support::FakeDesktop>();
  Config config = Config::product();
  // Nothing listens on this port, so the manifest request fails without leaving the machine.
  config.release_manifest_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/latest.json";
  App app(config, Paths{}, desktop, std::string(64, 'a'));
  dispatch_menu_event(app, "check_updates");
  dispatch_menu_event(app, "check_updates");
  // No manifest and no self-updater on this build: each task ends with its own dialog.
  const auto shown = desktop->wait_for_notices(2);
  // A second click dropped or merged with the first would leave one notice.
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& n : shown) EXPECT_THAT(n.notice.text, ::testing::StartsWith("Update check failed: "));
  EXPECT_TRUE(desktop->exits().empty());
}

// Needs a process in which no exit was ordered before: an earlier test that dispatches quit would
// fail the first assertion.
TEST(ExitRules, VetoedUntilAnExitIsOrderedThenQuitExitsWithZero) {
  // exit_requested is process-wide and never reset, so the veto is checked before the quit.
  ASSERT_FALSE(exit_requested.load());
  EXPECT_FALSE(exit_request_allowed());

  auto desktop = std::make_shared<support::FakeDesktop>();
  App app = make_app(desktop);
  dispatch_menu_event(app, "quit");
  EXPECT_TRUE(exit_request_allowed());
  EXPECT_THAT(desktop->exits(), ElementsAre(0));
}

}  // namespace
}  // namespace nestora
