/*
 * Runs the silent update with a chosen in-place outcome, a fake desktop and updater, and a
 * loopback worker that collects the progress messages. An in-place success or an already current
 * version ends the flow; otherwise it goes on to the installer: check, write the post-restart
 * marker, download and install. A failed install removes the marker again, while a finished one
 * leaves it for the next start and restarts the app. The last test checks the private file writer
 * by itself: what it replaces, and the access rights it gives.
 */
#include "update/silent.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "flow_fixture.h"
#include "platform/private_files.h"
#include "platform/target.h"
#include "support/private_acl.h"
#include "update/post_restart_marker.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using update_test::Updater;

const std::string kChecking = "_Checking for updates..._";
// The error inside must match the text of the stop_all outcome in the table test; the flow adds
// the full stop and the sentence about the fallback.
const std::string kSwapFailed =
    "_In-place swap failed: stop-all: POST http://127.0.0.1:49999/updater/stop-all: HTTP 503 Service Unavailable. "
    "Falling back to full installer (the tray will briefly disappear and come back)._";
const std::string kInPlaceDeclined =
    "_In-place not applicable (desktop binary changed \u2014 NSIS path will refresh the tray UI). Running full "
    "installer; tray will briefly disappear and come back._";
const std::string kDownloading = "_Downloading installer for `0.0.73`..._";

// Who may open a file or folder: its mode on POSIX, its access list on Windows.
#ifdef _WIN32
using Mode = std::string;
// Looks at the path itself and not at what a link names; nothing there gives nullopt, which
// compares unequal to any real mode.
std::optional<Mode> mode_of(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
  return support::access_rules(p);
}
Mode private_file() { return support::private_access_rules(); }
Mode private_folder() { return support::private_access_rules(); }
#else
using Mode = unsigned;
std::optional<Mode> mode_of(const fs::path& p) {
  // lstat does not follow links, so a link left at the path is not mistaken for the file it names.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permission bits: 0100600 becomes 0600, so files and folders
  // compare with plain modes.
  return st.st_mode & 07777;
}
Mode private_file() { return 0600u; }
// A folder needs the execute bit to be entered, hence 0700 and not 0600.
Mode private_folder() { return 0700u; }
#endif

class SilentUpdate : public update_test::FlowFixture {
 protected:
  // The address is the fixture's loopback worker, so the progress messages arrive where the tests
  // can read them.
  UpdateSignal signal() const { return {"C42", "W1", worker_.url(), "bot-secret-9f2c", std::nullopt}; }

  // What the marker looked like while the installer was being downloaded.
  struct Seen {
    std::string content;
    std::optional<Mode> mode;
  };
  // Stays empty both when no install was started and when one ran without a marker at the path.
  std::optional<Seen> seen_;
  // Hooks into the current updater_, so it must be called again after a test replaces that object.
  // The look has to happen during the install, because a failed one removes the marker before the
  // flow returns.
  void watch_marker() {
    updater_->during_install([this] {
      if (fs::exists(marker_path())) seen_ = Seen{support::read_file(marker_path()), mode_of(marker_path())};
    });
  }
};

struct Case {
  const char* name;
  InPlaceOutcome inplace;
  Updater updater;
  std::vector<std::string> messages;
  std::vector<std::string> records;
  // The two marker flags differ when the download fails: the marker is there during the install
  // and gone afterwards.
  bool marker_during_install;
  bool marker_after;
  bool restarted;
};

TEST_F(SilentUpdate, OutcomesMessagesRecordsAndMarker) {
  // The installer path's name depends on the platform, so the expected records take it from the
  // same function; the chat messages are fixed text.
  const std::string failed_rec = "WARN nestora_desktop: silent in-place failed; falling back to " +
                                 platform::installer_path_name() +
                                 " path err=stop-all: POST "
                                 "http://127.0.0.1:49999/updater/stop-all: HTTP 503 Service Unavailable";
  const std::string na_rec = "INFO nestora_desktop: silent: in-place not applicable; using " +
                             platform::installer_path_name() +
                             " path reason=desktop binary changed \u2014 "
                             "NSIS "
                             "path will refresh the tray UI";
  const auto stop_all =
      update_test::failed("stop-all: POST http://127.0.0.1:49999/updater/stop-all: HTTP 503 Service Unavailable");
  const auto desktop_changed =
      update_test::not_applicable("desktop binary changed \u2014 NSIS path will refresh the tray UI");
  // The first two outcomes end the flow after two messages. The others go on to the installer and
  // stop one step later each time: no updater, a failed check, nothing offered, a failed install
  // and finally a restart.
  const std::vector<Case> cases = {
      {"in-place updated",
       update_test::updated("0.0.72", "0.0.73"),
       Updater::Offers,
       {kChecking,
        "**Updated in place: `0.0.72` \u2192 `0.0.73`**\n\nServices restarted on the new binary. Tray stayed alive "
        "\u2014 no manual install needed."},
       {"INFO nestora_desktop: silent in-place update succeeded from=0.0.72 to=0.0.73"},
       false,
       false,
       false},
      {"already current",
       update_test::already("0.0.72"),
       Updater::Offers,
       {kChecking, "Already on latest version (`0.0.72`)."},
       {"INFO nestora_desktop: silent: already on latest version=0.0.72"},
       false,
       false,
       false},
      {"not applicable, updater unavailable",
       desktop_changed,
       Updater::Unavailable,
       {kChecking, kInPlaceDeclined, "_Updater plugin unavailable: no self-updater on this build._"},
       {na_rec},
       false,
       false,
       false},
      {"failed, check fails",
       stop_all,
       Updater::CheckFails,
       {kChecking, kSwapFailed,
        "_Update check failed: error sending request for url (https://releases.invalid/latest.json)._"},
       {failed_rec},
       false,
       false,
       false},
      {"not applicable, nothing offered",
       desktop_changed,
       Updater::Nothing,
       {kChecking, kInPlaceDeclined, "Already on latest version (no manifest entry)."},
       {na_rec},
       false,
       false,
       false},
      {"download fails",
       stop_all,
       Updater::InstallFails,
       {kChecking, kSwapFailed, kDownloading, "_Update failed: signature verification failed._"},
       {failed_rec},
       true,
       false,
       false},
      {"installer hands back: restart",
       desktop_changed,
       Updater::Offers,
       {kChecking, kInPlaceDeclined, kDownloading},
       {na_rec},
       true,
       true,
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from new fakes and a new app. The exit flag lives outside the fixture and
    // has to be put back by hand, or the restart of one case would show in the next.
    desktop_ = std::make_shared<support::FakeDesktop>();
    updater_ = std::make_shared<support::FakeSelfUpdater>();
    app_.reset();
    seen_.reset();
    exit_requested.store(false);
    logs_.clear();
    // Removes the whole tree, so a marker from an earlier case cannot be seen and the folder modes
    // checked below come from folders this run created.
    fs::remove_all(profile_.path() / ".zav");
    // The worker is kept for all cases, so its count marks where this case's messages begin: after
    // two cases with two messages each, the third starts at index 4.
    const std::size_t before = worker_.request_count();
    // Comes after the new updater was made and before the flow starts, as does the marker hook.
    update_test::arrange(*updater_, c.updater);
    watch_marker();

    run_silent_update(app(c.updater != Updater::Unavailable), signal(),
                      {.inplace = [o = c.inplace](const App&) { return o; }});

    auto all = messages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.messages);
    EXPECT_EQ(records(), c.records);
    EXPECT_EQ(seen_.has_value(), c.marker_during_install);
    if (seen_) {
      // Compared byte for byte: the marker carries the offered version, and the signal's workspace
      // id is not in it.
      EXPECT_EQ(seen_->content, "{\"channel_id\":\"C42\",\"worker_url\":\"" + worker_.url() +
                                    "\",\"bot_token\":\"bot-secret-9f2c\",\"version\":\"0.0.73\"}");
      EXPECT_EQ(seen_->mode, private_file());
      EXPECT_EQ(mode_of(data_dir()), private_folder());
      EXPECT_EQ(mode_of(data_dir().parent_path().parent_path().parent_path()), private_folder());  // ~/.zav
    }
    EXPECT_EQ(fs::exists(marker_path()), c.marker_after);
    // A restart is requested exactly once, and together with the exit flag; no other outcome may
    // touch either.
    EXPECT_EQ(desktop_->restarts(), c.restarted ? 1 : 0);
    EXPECT_EQ(exit_requested.load(), c.restarted);
    // A silent update reports to the channel only, so no dialog may appear on the desktop, not
    // even for a failure.
    EXPECT_TRUE(desktop_->notices().empty());
    EXPECT_TRUE(desktop_->questions().empty());
    // The token must not reach the log in any form; a redaction mark would mean that it had been
    // handed to a record.
    EXPECT_EQ(logs_.text().find("bot-secret-9f2c"), std::string::npos);
    EXPECT_EQ(logs_.text().find("[redacted]"), std::string::npos);
  }
  // Covers the requests of all cases together, since the worker was never replaced.
  for (const auto& r : worker_.requests()) {
    EXPECT_EQ(r.path, "/api/bot/channels/C42/messages");
    EXPECT_EQ(r.header("Authorization"), "Bot bot-secret-9f2c");
  }
}

TEST_F(SilentUpdate, AnUnreachableWorkerSlowsTheFlowButEveryStepStillRuns) {
  UpdateSignal s = signal();
  s.worker_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  // Makes the install fail, so the flow has a fourth message to send after those for the check,
  // the fallback and the download.
  updater_->fail_install("download interrupted");
  watch_marker();
  run_silent_update(app(), s,
                    {.inplace = [](const App&) { return update_test::failed("download request: timed out"); }});

  // The four messages are each given up after ten attempts with a one-second pause each.
  EXPECT_EQ(pauses().size(), 40u);
  EXPECT_EQ(logs_.matching("post_progress gave up after 10 attempts").size(), 4u);
  EXPECT_EQ(updater_->installed_versions(), std::vector<std::string>{"0.0.73"});
  // The marker is written even though no message got through, and the failed install still removes
  // it.
  EXPECT_TRUE(seen_.has_value());
  EXPECT_FALSE(fs::exists(marker_path()));
}

TEST(PrivateFile, ReplacesWhateverLiesAtThePathWithoutWritingThroughIt) {
  support::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  update_test::write_file(victim, "keep me");
  const fs::path path = dir.path() / "a" / "b" / "marker";
  fs::create_directories(path.parent_path());
#ifdef _WIN32
  // Symbolic links need a privilege on Windows: an ordinary file with the folder's access list
  // stands at the path instead.
  update_test::write_file(path, "old");
  auto r = platform::write_private_file_atomically(path, "token");
#else
  // A plain write would follow this link and overwrite the victim; the writer has to put a new
  // file in the link's place.
  fs::create_symlink(victim, path);

  // With a umask of 0 the file gets exactly the mode it is created with, so a too generous one is
  // not hidden. The umask belongs to the whole process, so it is put back right after the call and
  // before any check can leave the test.
  const mode_t saved = ::umask(0);  // a lax umask must not widen the file
  auto r = platform::write_private_file_atomically(path, "token");
  ::umask(saved);
#endif
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(support::read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(support::read_file(path), "token");
  EXPECT_EQ(mode_of(path), private_file());
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // Missing folders are created for the user alone.
  const fs::path deep = dir.path() / "x" / "y" / "marker";
  // Two levels are missing here, and both the outer and the inner one must come out private, not
  // just the last.
  ASSERT_TRUE(platform::write_private_file_atomically(deep, "t").ok());
  EXPECT_EQ(mode_of(dir.path() / "x"), private_folder());
  EXPECT_EQ(mode_of(dir.path() / "x" / "y"), private_folder());

  // A file where a folder should be: an error, nothing written.
  update_test::write_file(dir.path() / "f", "");
  // "f" is an ordinary file, so no folder can be made or entered at that name, and the call must
  // return an error.
  auto bad = platform::write_private_file_atomically(dir.path() / "f" / "marker", "t");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace nestora
