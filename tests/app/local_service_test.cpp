// Calls to the local services reach this user's services only: a listener of another account
// on the services' ports gets no request, and the user is told why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "actions/pairing.h"
#include "actions/workspace.h"
#include "app/local_service.h"
#include "platform/os.h"
#include "supervisor/supervisor.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/process_fixtures.h"

namespace nestora {
namespace {

using ::testing::HasSubstr;

// A URL without a port gives HTTP's default, 80. A number above 65535 gives nothing rather than a
// wrapped value (99999 cut to 16 bits would be 34463), and so does a number with a letter after
// it.
TEST(LoopbackPort, OnlyPlainHttpToTheLoopbackAddress) {
  const struct {
    const char* url;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:41999", 41999},
      {"http://127.0.0.1:41787/api/relay/claim/start", 41787},
      {"http://localhost:41791?x=1", 41791},
      {"http://127.0.0.1/version", 80},
      {"https://127.0.0.1:41999", std::nullopt},
      {"http://example.test:41999", std::nullopt},
      {"http://127.0.0.1:99999", std::nullopt},
      {"http://127.0.0.1:9x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_port(c.url), c.port) << c.url;
}

// A service of another account (`nobody`) on a free loopback port; root only, as a real
// second user's process needs a second user.
class OtherAccount : public ::testing::Test {
 protected:
  // The skip leaves SetUp before the helper is started, and the test bodies do not run either.
  // With root, the helper reports its port as a line "port N". Waiting for the line break matters:
  // without it the number could be read half written. The search from position 0 accepts the
  // prefix only at the very start, and stoi stops at the line break after the digits.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    support::ChildProcess::Options options;
    options.program = supervisor_test::helper("other_user_listener");
    listener_.emplace(std::move(options));
    ASSERT_TRUE(listener_->wait_for_output("\n")) << listener_->output();
    const auto out = listener_->stdout_text();
    ASSERT_EQ(out.rfind("port ", 0), 0u) << listener_->output();
    port_ = std::stoi(out.substr(5));
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  // The App shares desktop_ with the fixture, so a test can read the notices and the clipboard
  // that the App's actions leave behind.
  App make_app(Config config) { return App(std::move(config), Paths{}, desktop_, std::string(64, 'a')); }

  // Empty until SetUp has passed the root check, because constructing the child starts the
  // process.
  std::optional<support::ChildProcess> listener_;
  int port_ = 0;
  std::string url_;
  std::shared_ptr<support::FakeDesktop> desktop_ = std::make_shared<support::FakeDesktop>();
};

// Covers the three answers of the lookup: a listener of another user, one of this user, and none.
TEST_F(OtherAccount, TheListenerIsToldApartFromOursAndFromNone) {
  auto theirs = platform::loopback_port_listener(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(theirs.ok()) << theirs.error_text();
  EXPECT_TRUE(theirs->found);
  EXPECT_FALSE(theirs->same_user);
  EXPECT_EQ(theirs->account, "nobody");

  test::LoopbackServer ours;
  auto mine = platform::loopback_port_listener(static_cast<std::uint16_t>(ours.port()));
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(mine->found);
  EXPECT_TRUE(mine->same_user);

  // A port that nobody listens on is a successful lookup with found false. An error is kept for a
  // lookup that itself failed.
  auto none = platform::loopback_port_listener(static_cast<std::uint16_t>(test::unused_loopback_port()));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);
}

// Only the control address points at the foreign listener. The notices are read without waiting,
// so the refusal has to be shown before pair_device returns, and the empty clipboard shows that no
// code was handed out.
TEST_F(OtherAccount, PairingGetsNoCodeFromAnotherAccountAndSaysWhy) {
  Config config = Config::product();
  config.control_url = url_;
  App app = make_app(config);
  pair_device(app);
  auto shown = desktop_->notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.text, "Could not issue a pairing code:\n\ncontrol plane unreachable: another account's ZAV "
                                  "Nestora holds the local ports (127.0.0.1:" + std::to_string(port_) +
                                      " belongs to user nobody)");
  EXPECT_TRUE(desktop_->clipboard().empty());
}

// Goes through the relay address this time. The log capture has to exist before the action runs,
// because the account's details are checked in the log while the dialog is checked by its title.
TEST_F(OtherAccount, WorkspaceAndVersionCallsStopBeforeTheRequest) {
  support::LogCapture log;
  Config config = Config::product();
  config.relay_url = url_;
  App app = make_app(config);
  create_workspace(app);
  auto shown = desktop_->notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.title, "Couldn't create workspace");
  EXPECT_TRUE(desktop_->clipboard().empty());
  EXPECT_THAT(log.text(), HasSubstr("ERROR nestora_desktop: claim/start request failed err=another account's ZAV "
                                    "Nestora holds the local ports"));

  // The same guard is exercised directly, without an action around it: the refusal comes back as
  // the error of send_local.
  http::Request get;
  get.url = url_ + "/version";
  auto version = send_local(app, get);
  ASSERT_FALSE(version.ok());
  EXPECT_THAT(version.error_text(), HasSubstr("belongs to user nobody"));
  // Our own services are called as before.
  test::LoopbackServer ours;
  // This server runs inside the test process and so belongs to the same user, which lets the
  // request through. It shows that the guard looks at the owner of the port and does not refuse
  // loopback calls as such.
  ours.reply("GET", "/version", 200, R"({"version":"0.0.72"})", "application/json");
  get.url = ours.url() + "/version";
  auto answered = send_local(app, get);
  ASSERT_TRUE(answered.ok()) << answered.error_text();
  EXPECT_EQ(answered->status, 200);
}

TEST_F(OtherAccount, ASupervisorThatEndsAtOnceIsReportedWithTheAccountHoldingThePorts) {
  ::setenv("ZAV_SUPERVISOR_BIN", supervisor_test::helper("script_child").c_str(), 1);
  ::setenv("NESTORA_HELPER_SCRIPT", "x1", 1);
  Config config = Config::product();
  config.control_url = url_;
  App app = make_app(config);
  ASSERT_TRUE(spawn_supervisor(app).ok());
  // Starting the supervisor succeeds; its early end is noticed only afterwards, so the test has to
  // wait for the notice. The variables are cleared before the notice is checked, because a failed
  // ASSERT leaves the test at once and would pass them on to later tests.
  auto shown = desktop_->wait_for_notices(1);
  ::unsetenv("ZAV_SUPERVISOR_BIN");
  ::unsetenv("NESTORA_HELPER_SCRIPT");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.text,
            "The ZAV Nestora services stopped right after they started, so the tray's actions cannot work now.\n\n"
            "Another account's ZAV Nestora holds the local ports on this computer (user nobody). Quit ZAV Nestora in "
            "that account, then start it again here.");
  EXPECT_EQ(shown[0].notice.kind, platform::DialogKind::Error);
}

}  // namespace
}  // namespace nestora
