/*
 * Runs the interactive update flow against a fake desktop, then checks what the user sees, what is
 * logged and whether a restart follows. Each flow test scripts the fakes or the configuration
 * first, runs the flow, and reads the notices, questions, tooltips and log records back
 * afterwards. Some tests replace the in-place step with a canned outcome, so that only the
 * decisions after it are exercised; others run the real step against a loopback server or a host
 * that is down. The text helpers for download amounts are checked directly, without the flow.
 */
#include "update/interactive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "update/installer_self_updater.h"
#include "platform/target.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using platform::Answer;
using platform::DialogKind;
using update_test::Updater;

// The part of a desktop notice that these tests compare. The defaulted equality lets EXPECT_EQ
// compare whole vectors, so number, order, title, kind and text must all match.
struct Dialog {
  std::string title;
  DialogKind kind;
  std::string text;
  bool operator==(const Dialog&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as Dialog. Without it a mismatch would print as raw bytes.
void PrintTo(const Dialog& d, std::ostream* os) {
  *os << "{" << d.title << ", " << (d.kind == DialogKind::Error ? "error" : "information") << ", \"" << d.text << "\"}";
}

// Adds the two steps the flow tests share: running the flow with a fixed in-place outcome, and
// reading back the notices as comparable values.
class InteractiveUpdate : public update_test::FlowFixture {
 protected:
  // Copies the notices out in the order the fake desktop holds them. Each call also checks that no
  // notice blocks; the check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  std::vector<Dialog> dialogs() const {
    std::vector<Dialog> out;
    for (const auto& n : desktop_->notices()) {
      EXPECT_FALSE(n.blocking) << "the flow never waits for a notice";
      out.push_back({n.notice.title, n.notice.kind, n.notice.text});
    }
    return out;
  }
  // Replaces the in-place step with a lambda that hands back the given outcome, so nothing is
  // fetched or swapped. The lambda holds its own copy of the outcome.
  void run(const InPlaceOutcome& outcome) {
    run_interactive_update(app(updater_present_), {.inplace = [outcome](const App&) { return outcome; }});
  }
  // Passed to app() by run(), so it has to be set before run() is called. The table clears it for
  // the case where the build has no self-updater.
  bool updater_present_ = true;
};

const std::string kOffer = "0.0.73";

// One row of the outcome table: the first fields are the inputs (in-place result, self-updater
// behaviour, user's answer), the rest is what must be observed afterwards.
struct Case {
  const char* name;
  InPlaceOutcome inplace;
  Updater updater;
  Answer answer;
  std::vector<Dialog> dialogs;
  // Whether the install question must appear. It is separate from the answer because an answer is
  // queued for every row, including rows where the flow ends before asking.
  bool asked;
  // The complete log of the run in order, so an extra, missing or reordered record fails the row.
  std::vector<std::string> records;
  bool restarted;
};

// Walks the branches of the flow. An updated or already current result ends it with one notice,
// while a failed or not applicable result goes on to the self-updater, which may be missing, fail
// its check, offer nothing, or offer 0.0.73 and lead to the question.
TEST_F(InteractiveUpdate, OutcomesDialogsAndRecords) {
  const Dialog latest{"ZAV Nestora", DialogKind::Information, "You're on the latest version."};
  // A failed in-place step is logged as a warning, unlike the not applicable one below, but both
  // continue on the same path. The name of that path is taken from the platform layer, so the
  // expected text follows the target being built.
  const std::string inplace_failed = "WARN nestora_desktop: in-place update failed; falling back to " +
                                     platform::installer_path_name() +
                                     " err=\"resolve binary path: could not "
                                     "resolve supervisor binary directory\"";
  const std::string not_applicable =
      "INFO nestora_desktop: in-place update not applicable; using plugin path reason=desktop binary changed — NSIS "
      "path will refresh the tray UI";
  // Example, "install fails": the in-place failure is logged, the check finds 0.0.73, the user
  // says yes, two chunks of 1024 make up the 2048 bytes, and then the install error gives an error
  // dialog and no restart. Cancel and No are both treated as declining: one record, no dialog. A
  // successful install shows no dialog either, since the restart follows.
  const std::vector<Case> cases = {
      {"in-place updated",
       update_test::updated("0.0.72", "0.0.73"),
       Updater::Offers,
       Answer::Yes,
       {{"ZAV Nestora", DialogKind::Information,
         "ZAV Nestora updated in place: 0.0.72 \u2192 0.0.73.\nServices restarted; the tray stayed alive."}},
       false,
       {"INFO nestora_desktop: in-place update succeeded from=0.0.72 to=0.0.73"},
       false},
      {"in-place already current",
       update_test::already("0.0.72"),
       Updater::Offers,
       Answer::Yes,
       {{"ZAV Nestora", DialogKind::Information, "You're on the latest version (0.0.72)."}},
       false,
       {"INFO nestora_desktop: in-place update: already on latest version=0.0.72"},
       false},
      {"updater unavailable",
       update_test::not_applicable("desktop binary changed — NSIS path will refresh the tray UI"),
       Updater::Unavailable,
       Answer::Yes,
       {{"ZAV Nestora", DialogKind::Error, "Update check failed: no self-updater on this build"}},
       false,
       {not_applicable, "ERROR nestora_desktop: updater plugin not available err=\"no self-updater on this build\""},
       false},
      {"check fails",
       update_test::not_applicable("manifest fetch: connection refused"),
       Updater::CheckFails,
       Answer::Yes,
       {{"ZAV Nestora", DialogKind::Error,
         "Could not check for updates: error sending request for url (https://releases.invalid/latest.json)"}},
       false,
       {"INFO nestora_desktop: in-place update not applicable; using plugin path reason=manifest fetch: connection "
        "refused",
        "ERROR nestora_desktop: update check failed err=\"error sending request for url "
        "(https://releases.invalid/latest.json)\""},
       false},
      {"failed after stopping the supervisor, nothing offered",
       update_test::failed("resolve binary path: could not resolve supervisor binary directory"),
       Updater::Nothing,
       Answer::Yes,
       {latest},
       false,
       {inplace_failed, "INFO nestora_desktop: already on latest version"},
       false},
      {"user cancels",
       update_test::not_applicable("desktop binary changed — NSIS path will refresh the tray UI"),
       Updater::Offers,
       Answer::Cancel,
       {},
       true,
       {not_applicable, "INFO nestora_desktop: update available version=0.0.73",
        "INFO nestora_desktop: user declined update"},
       false},
      {"user closes the question",
       update_test::not_applicable("desktop binary changed — NSIS path will refresh the tray UI"),
       Updater::Offers,
       Answer::No,
       {},
       true,
       {not_applicable, "INFO nestora_desktop: update available version=0.0.73",
        "INFO nestora_desktop: user declined update"},
       false},
      {"install fails",
       update_test::failed("resolve binary path: could not resolve supervisor binary directory"),
       Updater::InstallFails,
       Answer::Yes,
       {{"ZAV Nestora", DialogKind::Error, "Update failed: signature verification failed"}},
       true,
       {inplace_failed, "INFO nestora_desktop: update available version=0.0.73",
        "INFO nestora_desktop: downloading + installing update",
        "INFO nestora_desktop: update progress chunk_length=1024 content_length=Some(2048)",
        "INFO nestora_desktop: update progress chunk_length=1024 content_length=Some(2048)",
        "INFO nestora_desktop: download complete, installing",
        "ERROR nestora_desktop: update install failed err=\"signature verification failed\""},
       false},
      {"installed, restart",
       update_test::not_applicable("desktop binary changed — NSIS path will refresh the tray UI"),
       Updater::Offers,
       Answer::Yes,
       {},
       true,
       {not_applicable, "INFO nestora_desktop: update available version=0.0.73",
        "INFO nestora_desktop: downloading + installing update",
        "INFO nestora_desktop: update progress chunk_length=1024 content_length=Some(2048)",
        "INFO nestora_desktop: update progress chunk_length=1024 content_length=Some(2048)",
        "INFO nestora_desktop: download complete, installing", "INFO nestora_desktop: update installed, restarting"},
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case.
    desktop_ = std::make_shared<support::FakeDesktop>();
    // The fakes accumulate notices, questions and check counts, so reusing them would add one
    // row's results to the next. Both are replaced before the app is dropped and built again for
    // this row.
    updater_ = std::make_shared<support::FakeSelfUpdater>();
    app_.reset();
    // A row that restarts leaves this flag set, so it must be cleared for the check at the end of
    // the next row to mean anything.
    exit_requested.store(false);
    logs_.clear();
    update_test::arrange(*updater_, c.updater);
    updater_present_ = c.updater != Updater::Unavailable;
    // Queued before the run because the question is answered during it. Rows that never ask simply
    // leave the answer unused.
    desktop_->queue_answer(c.answer);

    run(c.inplace);

    EXPECT_EQ(dialogs(), c.dialogs);
    const auto questions = desktop_->questions();
    // An ASSERT, because the lines below index the first question. A mismatch therefore ends the
    // whole test, not just this row.
    ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(questions[0].title, "Update available");
      EXPECT_EQ(questions[0].text, "ZAV Nestora 0.0.73 is available. Install and restart now?");
      EXPECT_EQ(questions[0].yes_label, "OK");
      EXPECT_EQ(questions[0].no_label, "Cancel");
      EXPECT_EQ(questions[0].kind, DialogKind::Information);
    }
    EXPECT_EQ(records(), c.records);
    // The updated and already-current outcomes never consult the self-updater.
    const bool second_half = std::holds_alternative<InPlaceOutcome::Failed>(c.inplace.value) ||
                             std::holds_alternative<InPlaceOutcome::NotApplicable>(c.inplace.value);
    // Exactly one check when the flow gets past the in-place step and an updater exists. With the
    // updater unavailable the flow stops at the error dialog and the fake is not consulted, so the
    // count stays 0.
    EXPECT_EQ(updater_->checks(), second_half && c.updater != Updater::Unavailable ? 1 : 0);
    EXPECT_EQ(desktop_->restarts(), c.restarted ? 1 : 0);
    // A restart goes together with the exit request, yet it must not be counted as a plain exit,
    // which the next line checks.
    EXPECT_EQ(exit_requested.load(), c.restarted);
    EXPECT_TRUE(desktop_->exits().empty());
  }
}

// Checks the tooltip throttle with a clock that moves only when it is read, so the result does not
// depend on how fast the test runs.
TEST_F(InteractiveUpdate, TooltipShowsTheDownloadAtMostFourTimesASecondThenComesBack) {
  // Ten chunks of a 1000-byte installer, 100 ms apart by the runtime's clock.
  updater_->set_download(std::vector<std::uint64_t>(10, 100), 1000);
  // Held through a shared pointer so that copies of the clock function all advance the same time.
  auto t = std::make_shared<std::chrono::system_clock::time_point>();
  // Returns the current value and then steps 100 ms, so the readings are 0, 100, 200 ms and so on.
  app().runtime().set_clock([t] {
    auto now = *t;
    *t += 100ms;
    return now;
  });
  desktop_->queue_answer(Answer::Yes);
  run(update_test::not_applicable("manifest missing supervisor block"));

  // Updates are at least 250 ms apart: the first chunk shows at 0 ms, those at 100 and 200 ms are
  // skipped, and the fourth shows at 300 ms with 400 of 1000 bytes. The seventh and tenth follow
  // at 600 and 900 ms. The last entry is the plain name coming back.
  EXPECT_EQ(
      desktop_->tooltips(),
      (std::vector<std::string>{"Downloading ZAV Nestora 0.0.73\u2026 0.1 of 1.0 kB (10%)",
                                "Downloading ZAV Nestora 0.0.73\u2026 0.4 of 1.0 kB (40%)",
                                "Downloading ZAV Nestora 0.0.73\u2026 0.7 of 1.0 kB (70%)",
                                "Downloading ZAV Nestora 0.0.73\u2026 1.0 of 1.0 kB (100%)",
                                "Installing ZAV Nestora 0.0.73\u2026 (1.0 kB downloaded)", "ZAV Nestora"}));
  // The throttle applies to the tooltip only; all ten chunks are still logged.
  EXPECT_EQ(logs_.matching("update progress chunk_length=100 content_length=Some(1000)").size(), 10u);
}

TEST_F(InteractiveUpdate, TooltipCountsTheAmountWithoutATotalAndIsRestoredAfterAFailure) {
  // Chunks of 1048576 and 524288 bytes with no announced total, so no percentage can be given.
  updater_->set_download({1u << 20, 1u << 19}, std::nullopt);
  updater_->fail_install("installer download cut off");
  auto t = std::make_shared<std::chrono::system_clock::time_point>();
  // Each reading is a full second after the previous one, so the throttle never holds an update
  // back and both chunks appear.
  app().runtime().set_clock([t] { return *t += 1s; });
  desktop_->queue_answer(Answer::Yes);
  run(update_test::failed("stop-all: POST http://127.0.0.1:49999/updater/stop-all: HTTP 503 Service Unavailable"));

  // Units are decimal: 1048576 bytes reads 1.0 MB, and the sum of 1572864 rounds to 1.6 MB. The
  // install fails after the download, and the tooltip must still return to the plain name.
  EXPECT_EQ(desktop_->tooltips(),
            (std::vector<std::string>{"Downloading ZAV Nestora 0.0.73\u2026 1.0 MB so far",
                                      "Downloading ZAV Nestora 0.0.73\u2026 1.6 MB so far",
                                      "Installing ZAV Nestora 0.0.73\u2026 (1.6 MB downloaded)", "ZAV Nestora"}));
  EXPECT_EQ(logs_.matching("update progress chunk_length=1048576 content_length=None").size(), 1u) << logs_.text();
}

// The total picks the unit for both numbers, so 0 of 1000 reads 0.0 of 1.0 kB. Plain bytes have no
// decimals. The percentage is cut, not rounded (3.1 of 8.2 is 37.8, shown as 37), is capped at 100
// when more arrives than announced, and is 100 for a total of zero, which avoids dividing by it.
TEST(DownloadAmount, ReceivedOfTheTotalInTheUnitOfTheLarger) {
  struct {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* text;
  } cases[] = {
      {3'100'000, 8'200'000, "3.1 of 8.2 MB (37%)"},
      {0, 1000, "0.0 of 1.0 kB (0%)"},
      {999, 999, "999 of 999 B (100%)"},
      {2'500'000'000, 5'000'000'000, "2.5 of 5.0 GB (50%)"},
      {2000, 1000, "2.0 of 1.0 kB (100%)"},  // more than announced
      {0, 0, "0 of 0 B (100%)"},
      {512, std::nullopt, "512 B so far"},
      {1'500'000, std::nullopt, "1.5 MB so far"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_amount_text(c.received, c.total), c.text);
  EXPECT_EQ(downloaded_size_text(8'200'000), "8.2 MB");
}

// The real in-place step against a loopback release host.
TEST_F(InteractiveUpdate, RealInPlaceRunOnTheShellsOwnVersionShowsTheLatestVersionDialog) {
  // The manifest names the running version, 0.0.72, but also says the desktop changed. The equal
  // version has to decide first; otherwise the flow would fall through to the self-updater and the
  // check count below would not be 0.
  test::LoopbackServer release;
  release.reply("GET", "/latest.json", 200, R"({"version":"0.0.72","desktop_changed":true})", "application/json");
  config_.release_manifest_url = release.url() + "/latest.json";
  run_interactive_update(app());

  EXPECT_EQ(dialogs(),
            (std::vector<Dialog>{{"ZAV Nestora", DialogKind::Information, "You're on the latest version (0.0.72)."}}));
  EXPECT_EQ(updater_->checks(), 0);
}

// No loopback server is started here, so the real in-place step fails on its fetch. That failure
// is only logged; the user sees a single dialog, from the self-updater's check.
TEST_F(InteractiveUpdate, RealInPlaceRunWithTheReleaseHostDownShowsOnlyTheCheckFailure) {
  updater_->fail_check("error sending request");
  run_interactive_update(app());

  EXPECT_EQ(
      dialogs(),
      (std::vector<Dialog>{{"ZAV Nestora", DialogKind::Error, "Could not check for updates: error sending request"}}));
  // Matches only up to the start of the reason, since the rest is the transport's own wording.
  const auto na = logs_.matching("in-place update not applicable; using plugin path reason=manifest fetch: ");
  EXPECT_EQ(na.size(), 1u) << logs_.text();
  EXPECT_TRUE(desktop_->questions().empty());
}

// Both reads of the manifest (the in-place step's and the installer updater's check) are
// bounded, so a hostile release host ends in the check's error dialog instead of a check that
// never ends. The limits are the build's own, made small.
TEST_F(InteractiveUpdate, AHostileReleaseHostEndsInTheCheckFailureDialog) {
  test::LoopbackServer release;
  // Accepts the request and never answers, so it is the wait for a first answer that has to end
  // it.
  release.silent("GET", "/silent/latest.json");
  // Headers, then a byte every 100 ms for as long as the client listens.
  release.get("/trickle/latest.json", [&release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&release](std::size_t offset, httplib::DataSink& sink) {
      return !release.wait_for_shutdown(100ms) && sink.write(offset == 0 ? "{" : " ", 1);
    });
  });
  // A document that never ends.
  release.get("/endless/latest.json", [&release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&release](std::size_t offset, httplib::DataSink& sink) {
      static const std::string spaces(16 * 1024, ' ');
      if (offset == 0) return sink.write("{", 1);
      return !release.wait_for_shutdown(0ms) && sink.write(spaces.data(), spaces.size());
    });
  });
  // Keeps the pace (100 bytes every 100 ms), stays small, and never ends.
  release.get("/steady/latest.json", [&release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&release](std::size_t offset, httplib::DataSink& sink) {
      static const std::string spaces(100, ' ');
      if (offset == 0) return sink.write("{", 1);
      return !release.wait_for_shutdown(100ms) && sink.write(spaces.data(), spaces.size());
    });
  });
  // Each limit stops a different path. The trickle sends about 5 bytes per 500 ms, below 64. The
  // endless body passes 65536 bytes with its fourth block of 16384. The steady one sends about 500
  // bytes per window and only some 2000 in two seconds, so neither of those limits catches it and
  // the total time must.
  config_.manifest_answer_timeout = 500ms;
  config_.manifest_min_bytes_per_window = 64;
  config_.manifest_max_bytes = 64 * 1024;
  config_.manifest_total_timeout = 2s;
  struct HostCase {
    const char* host;
    std::string inner;  // what ends each read (its start: the transports word a time-out apart)
  } cases[] = {
      {"silent", "too slow: nothing received for 500 ms"},
      {"trickle", "too slow: fewer than 64 bytes in 500 ms"},
      {"endless", "answer too large: more than 65536 bytes"},
      {"steady", "Operation timed out"},
  };
  // The server is shared by all rows, while the desktop and the app are new for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    desktop_ = std::make_shared<support::FakeDesktop>();
    app_.reset();
    config_.release_manifest_url = release.url() + "/" + c.host + "/latest.json";
    // Derived from the configuration, so the manifest address and the small limits must already be
    // set at this point.
    auto options = self_updater_options(config_);
    options.download_dir = profile_.path() / "downloads";
    // Builds the app without the fake updater and installs the real one, so that the check also
    // goes over HTTP. The flow below must run on this same app.
    app(false).set_self_updater(std::make_shared<InstallerSelfUpdater>(options));
    // The server's count runs on across rows, so only the difference belongs to this one.
    const std::size_t before = release.request_count();

    run_interactive_update(app());

    const auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::Error);
    const std::string check = "Could not check for updates: manifest fetch: GET " + config_.release_manifest_url + ": ";
    EXPECT_TRUE(shown[0].text.starts_with(check + c.inner)) << shown[0].text;
    // The in-place step words its failure by stage: with no answer at all the fetch fails, while a
    // body cut off midway is reported under parse. The updater's check uses the fetch wording for
    // all four. The host is wrapped in a std::string so that the text is compared and not the
    // pointers.
    const std::string reason = c.host == std::string("silent") ? "manifest fetch: " : "manifest parse: ";
    EXPECT_EQ(logs_.matching("in-place update not applicable; using plugin path reason=" + reason + c.inner).size(), 1u)
        << logs_.text();
    // One request from the in-place step and one from the updater's check, which also shows that
    // neither of them retries.
    EXPECT_EQ(release.request_count() - before, 2u);
    EXPECT_TRUE(desktop_->questions().empty());
  }
}

}  // namespace
}  // namespace nestora
