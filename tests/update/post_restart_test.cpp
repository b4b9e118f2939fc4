/*
 * Puts a marker file into a temporary data folder, runs the post-restart notice on the test's own
 * thread and then looks at what came of it: the requests a loopback worker received, the log
 * records, the pauses and whether the marker is gone. A marker that cannot be read or parsed ends
 * in one warning and no request; a good one leads to a pause, then up to three attempts to post.
 * In each test that leaves a marker, it has to be gone afterwards, whatever the outcome.
 */
#include "update/post_restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "flow_fixture.h"
#include "update/post_restart_marker.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The retry test searches the whole log for this text, so it must be a string that no record would
// contain by chance.
const std::string kToken = "bot-secret-5d1e";

class PostRestartNotice : public update_test::FlowFixture {
 protected:
  // Takes the raw bytes, so a test can leave content that the serializer would never produce.
  void leave_marker(const std::string& content) {
    fs::create_directories(data_dir());
    update_test::write_file(marker_path(), content);
  }
  // Goes through the product's own serializer, so these tests also show that what it writes can be
  // read back. The channel and version here are the ones the expected texts name.
  std::string marker_for(const std::string& worker_url) const {
    return serialize_post_restart_marker({"C7", worker_url, kToken, "0.0.80"});
  }
  void run() { post_restart_notice(app(), {}); }
  // Lets the tables give pauses in whole seconds: ms({3, 2}) is 3000 ms and 2000 ms, the unit the
  // sleeper records.
  std::vector<std::chrono::milliseconds> ms(std::vector<int> seconds) const {
    std::vector<std::chrono::milliseconds> out;
    for (int s : seconds) out.push_back(std::chrono::seconds(s));
    return out;
  }
};

// This is the ordinary start with no update behind it, so it must not even make the first pause.
TEST_F(PostRestartNotice, NoMarkerEndsAtOnceAndSilently) {
  run();
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(worker_.request_count(), 0u);
}

TEST_F(PostRestartNotice, ABadMarkerIsReportedAndRemovedWithoutPosting) {
  struct Case {
    std::string content;
    std::string record_start;
  };
  // The start of the record tells the two stages apart: "failed to read" for bytes refused before
  // parsing, "failed to parse" for text that is no valid marker. Only the start is compared where
  // the rest is the parser's own wording. The last entry is valid JSON of 1,048,580 bytes, so the
  // size limit is what refuses it.
  const std::vector<Case> cases = {
      {"not json", "WARN nestora_desktop: failed to parse post-restart marker err="},
      {R"({"channel_id":"C7","worker_url":"u","bot_token":"t"})",
       "WARN nestora_desktop: failed to parse post-restart marker err=missing field `version`"},
      {R"({"channel_id":"C7","worker_url":"u","bot_token":"t","version":"1","version":"2"})",
       "WARN nestora_desktop: failed to parse post-restart marker err=duplicate field `version`"},
      {R"(["C7","u","t"])", "WARN nestora_desktop: failed to parse post-restart marker err="},
      {"\xc3\x28", "WARN nestora_desktop: failed to read post-restart marker err=file is not valid UTF-8"},
      // Read whole, a marker this size would be held in memory for nothing.
      {"[\"" + std::string(1 << 20, 'x') + "\"]",
       "WARN nestora_desktop: failed to read post-restart marker err=larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Cleared for each case, because exactly one record is expected from each run.
    logs_.clear();
    leave_marker(c.content);
    run();
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].starts_with(c.record_start)) << r[0];
    EXPECT_FALSE(fs::exists(marker_path()));
  }
  // Checked once after the loop: the counter runs on over the cases, so zero here means that none
  // of them posted.
  EXPECT_EQ(worker_.request_count(), 0u);
  EXPECT_TRUE(pauses().empty());
}

#ifndef _WIN32  // a POSIX device; links on Windows are tested in the OS layer
// The marker the reporter linked to /dev/zero: refused at once, not read without end.
TEST_F(PostRestartNotice, AMarkerLinkedToADeviceIsRefusedAndRemoved) {
  fs::create_directories(data_dir());
  fs::create_symlink("/dev/zero", marker_path());
  run();
  EXPECT_EQ(records(), std::vector<std::string>{
                           "WARN nestora_desktop: failed to read post-restart marker err=not a regular file"});
  // Asks about the link itself; a plain exists() would follow it and answer for the device.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker_path())));
  EXPECT_EQ(worker_.request_count(), 0u);
}
#endif

TEST_F(PostRestartNotice, DeliveredAfterThePauseWithOneRequestAndTheMarkerGone) {
  // The positional form is read too.
  leave_marker(R"(["C7",")" + worker_.url() + R"(",")" + kToken + R"(","0.0.80"])");
  run();

  const auto reqs = worker_.requests();
  // A fatal check, since the lines below index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/bot/channels/C7/messages");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bot " + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared as the whole body, so an added member or a change in the escaping fails too.
  EXPECT_EQ(
      reqs[0].body,
      "{\"content\":\"**Updated to `0.0.80`.** Tray's back up; in-place updates kick in for any future change that "
      "doesn't touch the desktop binary.\"}");
  // Only the pause before the first attempt: a success is not followed by another one.
  EXPECT_EQ(pauses(), ms({3}));
  EXPECT_EQ(records(), std::vector<std::string>{"INFO nestora_desktop: post-restart notice posted version=0.0.80"});
  EXPECT_FALSE(fs::exists(marker_path()));
}

// The installer could not install the requested update and started the old shell again: the
// channel hears that it failed, never that it is done.
TEST_F(PostRestartNotice, AnUpdateTheInstallerReportedFailedIsPostedAsAFailure) {
  leave_marker(marker_for(worker_.url()));
  // The third argument carries the installer's error. The expected message puts it between
  // underscores with a full stop added, and the marker's version does not appear in it.
  post_restart_notice(app(), {}, "Could not replace C:\\P\\zav-nestora.exe: another program has it open");
  ASSERT_EQ(messages(), std::vector<std::string>{
                            "_Update failed: Could not replace C:\\P\\zav-nestora.exe: another program has it open._"});
  EXPECT_FALSE(fs::exists(marker_path()));
}

// The first attempt comes after 3 s, and failed attempt n is followed by a pause of 2n seconds: 2,
// 4, 6. The last pause follows the third failure too, so three failures give {3, 2, 4, 6}, while a
// success at the second attempt gives {3, 2}.
TEST_F(PostRestartNotice, RetriesWithGrowingPausesAndAlwaysRemovesTheMarker) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // answers in turn; empty: nobody listens; {0}: never answers
    std::vector<std::string> records;
    std::vector<int> pauses;
  };
  const std::string rejected = "WARN nestora_desktop: post-restart notice rejected attempt=";
  const std::vector<Case> cases = {
      {"500 then 200",
       {500, 200},
       {rejected + "1 status=500 Internal Server Error",
        "INFO nestora_desktop: post-restart notice posted version=0.0.80"},
       {3, 2}},
      {"401 every time",
       {401, 401, 401},
       {rejected + "1 status=401 Unauthorized", rejected + "2 status=401 Unauthorized",
        rejected + "3 status=401 Unauthorized"},
       {3, 2, 4, 6}},
      {"not listening", {}, {"failed attempt=1 err=", "failed attempt=2 err=", "failed attempt=3 err="}, {3, 2, 4, 6}},
      {"accepts and never answers",
       {0},
       {"failed attempt=1 err=", "failed attempt=2 err=", "failed attempt=3 err="},
       {3, 2, 4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer worker;
    // Shared with the handler, which answers on another thread while this one is inside run();
    // hence the atomic.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    std::string url = worker.url();
    if (c.statuses.empty()) {
      // A port without a listener, so that the connection itself fails and there is no status to
      // report.
      url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
    } else if (c.statuses == std::vector<int>{0}) {
      worker.silent("POST", ".*");
    } else {
      // The last status repeats once the list is used up: with {500, 200} the calls take index 0,
      // 1, 1 and so on. A surplus request therefore shows up as a wrong record and not as an
      // exception in the handler.
      worker.post(".*", [calls, s = c.statuses](const httplib::Request&, httplib::Response& res) {
        res.status = s.at(std::min((*calls)++, s.size() - 1));
      });
    }
    logs_.clear();
    sleeper_ = std::make_shared<RecordingSleeper>();
    // The app of the previous case is dropped before run() asks for one, so that the new sleeper
    // and the short timeout apply. At 200 ms an attempt, the worker that never answers costs about
    // 0.6 s.
    app_.reset();
    config_.notice_attempt_timeout = 200ms;
    leave_marker(marker_for(url));
    run();

    const auto r = records();
    ASSERT_EQ(r.size(), c.records.size()) << logs_.text();
    for (std::size_t i = 0; i < r.size(); ++i) {
      // Entries that begin with "failed" are only starts of records, because the transport's error
      // text differs between systems. The size check then demands that some text follows "err=".
      if (c.records[i].starts_with("failed")) {
        EXPECT_TRUE(r[i].starts_with("WARN nestora_desktop: post-restart notice " + c.records[i])) << r[i];
        EXPECT_GT(r[i].size(), ("WARN nestora_desktop: post-restart notice " + c.records[i]).size()) << "an error text";
      } else {
        EXPECT_EQ(r[i], c.records[i]);
      }
    }
    EXPECT_EQ(pauses(), ms(c.pauses));
    EXPECT_FALSE(fs::exists(marker_path()));
    // Not in a record, and not even there to be redacted.
    EXPECT_EQ(logs_.text().find(kToken), std::string::npos);
    EXPECT_EQ(logs_.text().find("[redacted]"), std::string::npos);
  }
}

}  // namespace
}  // namespace nestora
