/*
 * Checks how post_progress delivers one message to a worker: the exact request, which outcomes it
 * retries, how long it pauses and what it logs. Each test prepares the loopback server, builds an
 * app with make_app and makes the call, then reads the results from the server, the recording
 * sleeper and the captured log. Server errors and missing responses are retried up to the
 * configured number of attempts, while another error status ends the call at once.
 */
#include "update/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using support::LogCapture;

class PostProgress : public ::testing::Test {
 protected:
  App make_app(Config cfg = {}) {
    App app(std::move(cfg), Paths{}, std::make_shared<support::FakeDesktop>(), std::string(64, 'a'));
    // The app shares the fixture's sleeper, which is how pauses() can still report the waits after
    // post_progress has returned.
    app.runtime().set_sleeper(sleeper_);
    return app;
  }
  std::vector<std::chrono::milliseconds> pauses() const { return sleeper_->pauses(); }
  static std::vector<std::chrono::milliseconds> seconds(std::size_t n) {
    return std::vector(n, std::chrono::milliseconds(1s));
  }

  // One sleeper serves the whole test, so the pauses of several post_progress calls add up in it.
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  LogCapture logs_;
  test::LoopbackServer worker_;
};

TEST_F(PostProgress, DeliversOnceWithTheBotApiRequest) {
  worker_.reply("POST", "/api/bot/channels/C42/messages", 201, "{}", "application/json");
  App app = make_app();
  post_progress(app, {.worker_url = worker_.url(), .channel_id = "C42", .bot_token = "tok-123"},
                "**ZAV Nestora updated**\n_step 2 → done — ok_");

  const auto reqs = worker_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/bot/channels/C42/messages");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bot tok-123");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compact JSON; the line break escaped, the arrow and dash sent as UTF-8.
  EXPECT_EQ(reqs[0].body, "{\"content\":\"**ZAV Nestora updated**\\n_step 2 \xe2\x86\x92 done \xe2\x80\x94 ok_\"}");
  EXPECT_TRUE(pauses().empty());
  EXPECT_TRUE(logs_.matching("post_progress").empty()) << logs_.text();
}

TEST_F(PostProgress, RetriesServerErrorsWithAPauseEach) {
  // The counter is raised before it is compared: requests one and two get 503, the third gets 200.
  // It is atomic because the handler runs on a server thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  worker_.post("/api/bot/channels/C1/messages",
               [calls](const httplib::Request&, httplib::Response& res) { res.status = ++*calls <= 2 ? 503 : 200; });
  App app = make_app();
  post_progress(app, {.worker_url = worker_.url(), .channel_id = "C1", .bot_token = "bot-token-for-tests-7f3a"},
                "_downloading_");

  EXPECT_EQ(worker_.request_count(), 3u);
  // Three requests but two pauses, since the successful third attempt is not followed by one.
  EXPECT_EQ(pauses(), seconds(2));
  const auto debug = logs_.matching("DEBUG nestora_desktop: post_progress server error, retrying");
  ASSERT_EQ(debug.size(), 2u) << logs_.text();
  EXPECT_NE(debug[0].find("status=503 Service Unavailable attempt=1"), std::string::npos) << debug[0];
  EXPECT_NE(debug[1].find("status=503 Service Unavailable attempt=2"), std::string::npos) << debug[1];
  EXPECT_TRUE(logs_.matching("WARN").empty()) << logs_.text();
}

TEST_F(PostProgress, OtherStatusesAreFinal) {
  worker_.reply("POST", "/api/bot/channels/C1/messages", 401, "no");
  App app = make_app();
  post_progress(app, {.worker_url = worker_.url(), .channel_id = "C1", .bot_token = "bot-token-for-tests-7f3a"}, "x");

  // A 401 is final here, so there is one request, no pause and no "gave up" record, only the
  // warning with the status.
  EXPECT_EQ(worker_.request_count(), 1u);
  EXPECT_TRUE(pauses().empty());
  const auto warn =
      logs_.matching(" WARN nestora_desktop: post_progress non-retryable HTTP status status=401 Unauthorized");
  EXPECT_EQ(warn.size(), 1u) << logs_.text();
  EXPECT_TRUE(logs_.matching("gave up").empty());
}

TEST_F(PostProgress, NobodyListeningUsesUpTenAttemptsAndTenPauses) {
  App app = make_app();
  const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  post_progress(app, {.worker_url = url, .channel_id = "C1", .bot_token = "bot-token-for-tests-7f3a"}, "x");

  // The tenth failure is followed by a pause too, which makes ten pauses for ten attempts rather
  // than nine.
  EXPECT_EQ(pauses(), seconds(10));
  const auto debug =
      logs_.matching("DEBUG nestora_desktop: post_progress connect failed (worker mid-restart?), retrying err=");
  ASSERT_EQ(debug.size(), 10u) << logs_.text();
  for (int i = 0; i < 10; ++i) {
    // The attempt number closes the record, so matching at the end tells attempt 1 from attempt
    // 10.
    EXPECT_TRUE(debug[i].ends_with(" attempt=" + std::to_string(i + 1))) << debug[i];
  }
  const auto lines = logs_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" WARN nestora_desktop: post_progress gave up after 10 attempts"), std::string::npos)
      << lines.back();
}

TEST_F(PostProgress, ATokenThatCannotBeAHeaderFailsEveryAttemptUnsentAndUnlogged) {
  // The server would answer 200 to any POST, so a request count of zero shows that the token was
  // refused before anything was sent.
  worker_.reply("POST", ".*", 200, "");
  App app = make_app();
  // Inside a header value, CR LF would end the line and start a second header. The refusal is
  // handled like a failed connection, so all ten attempts and pauses are still used.
  const std::string token = "s3cr3t-tok\r\nX-Injected: 1";
  post_progress(app, {.worker_url = worker_.url(), .channel_id = "C1", .bot_token = token}, "x");

  EXPECT_EQ(worker_.request_count(), 0u);
  EXPECT_EQ(pauses(), seconds(10));
  EXPECT_EQ(logs_.matching("post_progress connect failed").size(), 10u) << logs_.text();
  EXPECT_EQ(logs_.matching("post_progress gave up after 10 attempts").size(), 1u);
  // Searches only for the part before the line break, so it also finds a token that was escaped or
  // split on its way into the log.
  EXPECT_EQ(logs_.text().find("s3cr3t"), std::string::npos) << logs_.text();

  // A control character short of a line break is refused the same way.
  post_progress(app, {.worker_url = worker_.url(), .channel_id = "C1", .bot_token = "tok\x01"}, "x");
  // The count covers both calls: neither token led to a request.
  EXPECT_EQ(worker_.request_count(), 0u);
}

TEST_F(PostProgress, TheAddressIsJoinedAsIs) {
  worker_.reply("POST", ".*", 200, "");
  App app = make_app();
  post_progress(app, {.worker_url = worker_.url() + "/", .channel_id = "C1", .bot_token = "bot-token-for-tests-7f3a"},
                "x");
  const auto reqs = worker_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The path is appended to the address without trimming, so an address ending in a slash gives
  // two slashes in the request.
  EXPECT_EQ(reqs[0].path, "//api/bot/channels/C1/messages");
}

TEST_F(PostProgress, AWorkerThatNeverAnswersIsCutOffAndCountsAsNoResponse) {
  worker_.silent("POST", ".*");
  // Two attempts of 300 ms each keep the real waiting to about 0.6 s.
  Config cfg;
  cfg.progress_attempt_timeout = 300ms;
  cfg.progress_attempts = 2;
  App app = make_app(cfg);
  post_progress(app, {.worker_url = worker_.url(), .channel_id = "C1", .bot_token = "bot-token-for-tests-7f3a"}, "x");

  // Here the requests do arrive, unlike with an unused port, yet the missing answer is logged with
  // the same "connect failed" text.
  EXPECT_EQ(worker_.request_count(), 2u);
  EXPECT_EQ(logs_.matching("post_progress connect failed").size(), 2u) << logs_.text();
  EXPECT_EQ(logs_.matching("post_progress gave up after 2 attempts").size(), 1u) << logs_.text();
}

}  // namespace
}  // namespace nestora
