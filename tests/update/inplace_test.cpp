/*
 * Drives run_inplace_update() against loopback servers and real child processes. The fixture signs
 * an artifact, serves a manifest that names it and points a Config at both servers; a test then
 * changes cfg_ or the served answers, calls start() to launch the old supervisor, and runs the
 * update. The cases pin down an order: download and check the new file, write it beside the
 * target, stop the services, stop the process, rename, start the new build. Where a run breaks off
 * decides what must still be alive, and the checks read that from the outcome, request counts,
 * processes, files and log.
 */
#include "update/inplace.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "platform/target.h"
#include "supervisor/locate.h"
#include "supervisor/supervisor.h"
#include "support/child_process.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

// Linux only: every case runs the fake supervisor (a POSIX helper program) and signs its
// releases with the minisign command.
#ifndef _WIN32
namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::process_alive;
using support::read_file;
using update_test::write_file;

// Device and inode together identify a file, since inode numbers repeat across file systems.
// Comparing them tells a replaced file from the old one even when both had the same path.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// stat() follows links, so a /proc exe link yields the executable itself. The result is nullopt
// when the path cannot be looked up, for instance because the process has gone.
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The executable file a process runs, as the kernel sees it.
std::optional<FileId> image_of(pid_t pid) { return file_id("/proc/" + std::to_string(pid) + "/exe"); }

// A release host (manifest and artifact), a control plane, and a supervisor started from a
// copy of a small helper program in a folder of the test's own. The artifact is the same
// program with bytes appended, signed by the minisign tool with a key the test made.
class InPlaceRun : public ::testing::Test {
 public:  // the case tables arrange a run through a reference to the fixture
  // The order matters: the signature must exist before serve_defaults(), because manifest() embeds
  // it, and the settings need the key and the addresses of both servers. No supervisor runs yet;
  // start() does that, so a test can still adjust cfg_ and the answers.
  void SetUp() override {
    update_test::MinisignTool tool(dir_.path());
    const auto keys = tool.generate("release");

    const std::string helper = read_file(update_test::helper("update_fake_supervisor"));
    // read_file() returns an empty string for a missing file, so an unbuilt helper is reported
    // here and not as a puzzling failure later.
    ASSERT_FALSE(helper.empty()) << "helper program not built";
    old_bytes_ = helper;
    // Bytes after the end of an ELF image do not stop it from running, so old and new builds
    // behave alike yet differ in content and signature.
    new_bytes_ = helper + "\n-- build 0.0.73 --\n";

    install_dir_ = dir_.path() / "install";
    fs::create_directories(install_dir_);
    supervisor_path_ = install_dir_ / "zav-nestora";
    write_file(supervisor_path_, old_bytes_);
    // A file made by an output stream has no execute bit, and the supervisor could not be started
    // without one.
    fs::permissions(supervisor_path_, fs::perms(0755));

    const fs::path artifact = dir_.path() / "artifact";
    write_file(artifact, new_bytes_);
    // The manifest carries the whole text of the signature file in base64, not just the signature
    // line.
    signature_ = base64_encode(tool.sign(keys, artifact));

    serve_defaults();

    Config cfg;
    cfg.version = "0.0.72";
    cfg.release_manifest_url = release_.url() + "/latest.json";
    cfg.update_pubkey = keys.pub_base64();
    cfg.control_url = control_.url();
    cfg.update_connect_timeout = 5s;
    cfg.update_stall_timeout = 5s;
    cfg_ = cfg;

    ::setenv(cfg.supervisor_env_override.c_str(), supervisor_path_.c_str(), 1);
    // options() looks for the replace target in this folder, so it resolves to the same file the
    // environment variable names for starting.
    desktop_->set_resource_dir(install_dir_);
  }

  void TearDown() override {
    // A test that skips or fails early may never have built the App. Otherwise the child is
    // stopped here, while the App that holds it still exists.
    if (app_) shutdown_supervisor(*app_);
    ::unsetenv(Config{}.supervisor_env_override.c_str());
  }

  // The version is free to choose because the signature covers the artifact's bytes alone: 0.0.71
  // and 0.0.73 can both be announced for the same file.
  nlohmann::json manifest(const std::string& version) const {
    nlohmann::json entry = {{"url", release_.url() + "/zav-nestora"}, {"signature", signature_}};
    return {{"version", version}, {"supervisor", {{"platforms", {{platform::platform_key(), entry}}}}}};
  }
  // Sets up a release that updates successfully. The table tests call it again before each case,
  // to undo the answers the previous case changed.
  void serve_defaults() {
    release_.reply("GET", "/zav-nestora", 200, new_bytes_, "application/octet-stream");
    control_.reply("POST", "/updater/stop-all", 200, "{}", "application/json");
    serve_manifest(manifest("0.0.73"));
  }
  void serve_manifest(const nlohmann::json& m) {
    release_.reply("GET", "/latest.json", 200, m.dump(), "application/json");
  }

  // Builds the App from the fixture's settings and starts the old supervisor.
  App& start() {
    // Any earlier App is destroyed here, so a loop must shut its supervisor down before it calls
    // start() again. Changes to cfg_ belong before this call.
    app_.emplace(cfg_, Paths{}, desktop_, std::string(64, 'a'));
    app_->runtime().set_sleeper(std::make_shared<RecordingSleeper>());
    auto spawned = spawn_supervisor(*app_);
    EXPECT_TRUE(spawned.ok()) << spawned.error_text();
    // Remembered so that later checks can tell the old process from a new one.
    old_pid_ = registered_pid();
    EXPECT_TRUE(old_pid_.has_value());
    return *app_;
  }

  // The state hands a child out only by giving it up, so it is taken, asked for its pid and put
  // back. In between the state holds no child, which is why the tests call this before an update
  // starts or after it has returned, not while one runs.
  std::optional<pid_t> registered_pid() {
    auto child = app_->state().take_supervisor_child();
    if (!child) return std::nullopt;
    const auto pid = static_cast<pid_t>(child->pid());
    app_->state().store_supervisor_child(std::move(child));
    return pid;
  }

  // The replace target as the shell finds it, minus the test program's own folder, where a
  // real development supervisor may sit.
  InPlaceOptions options() const {
    // The middle argument is the program's own folder; passing nullopt leaves the resource folder
    // as the place to look.
    return {.replace_target = [](const App& app) {
      return supervisor_replace_target(app.config(), std::nullopt, app.desktop().resource_dir());
    }};
  }

  // Needs start() first, because it dereferences app_.
  InPlaceOutcome run() { return run_inplace_update(*app_, options()); }

  // Counts exact path matches over the server's whole life. A test with several runs therefore
  // compares against an earlier count or expects the sum.
  std::size_t requests_to(const test::LoopbackServer& s, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : s.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // The pid shows that no restart took place, the liveness check that the process was not stopped,
  // and the bytes that the file was not replaced. One of these alone could hold after a stop and
  // restart.
  void expect_supervisor_untouched() {
    ASSERT_TRUE(old_pid_.has_value());
    EXPECT_EQ(registered_pid(), old_pid_);
    EXPECT_TRUE(process_alive(*old_pid_));
    EXPECT_EQ(read_file(supervisor_path_), old_bytes_);
  }

  // Members are destroyed from the bottom up: the App goes before the desktop, the servers and the
  // folder it was given, and the log capture goes last.
  support::LogCapture logs_;
  support::TempDir dir_;
  fs::path install_dir_, supervisor_path_;
  std::string old_bytes_, new_bytes_, signature_;
  test::LoopbackServer release_, control_;
  std::shared_ptr<support::FakeDesktop> desktop_ = std::make_shared<support::FakeDesktop>();
  Config cfg_;
  std::optional<App> app_;
  std::optional<pid_t> old_pid_;
};

// Null when the outcome holds another alternative, so callers assert on the pointer first and
// print describe() to show what came instead.
template <class T>
const T* as(const InPlaceOutcome& o) {
  return std::get_if<T>(&o.value);
}

// The whole successful path, checked from four sides: the file on disk, the two processes, the
// request the control plane got, and the order of the log records.
TEST_F(InPlaceRun, ReplacesTheExecutableAndStartsTheNewBuild) {
  start();
  const auto outcome = run();

  const auto* updated = as<InPlaceOutcome::Updated>(outcome);
  ASSERT_NE(updated, nullptr) << describe(outcome);
  EXPECT_EQ(updated->from, "0.0.72");
  EXPECT_EQ(updated->to, "0.0.73");
  EXPECT_EQ(read_file(supervisor_path_), new_bytes_);
  EXPECT_EQ(fs::status(supervisor_path_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The old process must be gone, not merely unregistered, or two supervisors would run side by
  // side.
  EXPECT_FALSE(process_alive(*old_pid_));
  const auto new_pid = registered_pid();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(new_pid, old_pid_);
  EXPECT_TRUE(process_alive(*new_pid));
  EXPECT_EQ(image_of(*new_pid), file_id(supervisor_path_));  // runs the file now in place

  const auto stops = control_.requests();
  // A single stop-all request with an empty body; a retry or a second stop would show up here.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].method, "POST");
  EXPECT_EQ(stops[0].path, "/updater/stop-all");
  EXPECT_EQ(stops[0].body, "");

  std::vector<std::string> steps;
  // Each line is compared with the known step messages and a match is appended, so the list ends
  // up in log order. Other INFO lines are ignored, while a missing, repeated or misplaced step
  // makes the comparison fail.
  for (const auto& line : logs_.matching(" INFO nestora_desktop: ")) {
    for (const char* m : {"downloading supervisor binary", "supervisor binary signature OK",
                          "all supervised services stopped", "supervisor process exited — binary lock released",
                          "atomic-replacing supervisor binary", "new supervisor spawned with updated binary"}) {
      if (line.find(std::string("nestora_desktop: ") + m) != std::string::npos) steps.push_back(m);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "downloading supervisor binary", "supervisor binary signature OK",
                       "all supervised services stopped", "supervisor process exited — binary lock released",
                       "atomic-replacing supervisor binary", "new supervisor spawned with updated binary"}))
      << logs_.text();
  EXPECT_EQ(
      logs_.matching("downloading supervisor binary version=0.0.73 url=" + release_.url() + "/zav-nestora").size(), 1u);
  EXPECT_EQ(logs_.matching("atomic-replacing supervisor binary bin_path=\"" + supervisor_path_.string() + "\"").size(),
            1u);
}

// The version test is for equality, not order: 0.0.71 differs from 0.0.72, so it is installed. The
// configured version stays at 0.0.72 after the first run, so the second one sees a difference
// again and repeats the download and the stop.
TEST_F(InPlaceRun, AnOlderReleaseIsStillANewOneAndASecondRunRepeatsTheWork) {
  serve_manifest(manifest("0.0.71"));
  start();
  for (int i = 0; i < 2; ++i) {
    const auto outcome = run();
    const auto* updated = as<InPlaceOutcome::Updated>(outcome);
    ASSERT_NE(updated, nullptr) << describe(outcome);
    EXPECT_EQ(updated->from, "0.0.72");
    EXPECT_EQ(updated->to, "0.0.71");
  }
  EXPECT_EQ(requests_to(release_, "/zav-nestora"), 2u);
  EXPECT_EQ(control_.request_count(), 2u);
}

// Each case ends before the download. One fixture serves them all, so settings, answers and
// supervisor are renewed for every round.
TEST_F(InPlaceRun, DeclinesWithoutTouchingAnything) {
  struct Case {
    std::string name;
    std::function<void(InPlaceRun&)> arrange;
    std::string expected;  // describe() of the outcome, or its start when it ends in "…"
  };
  // Wraps an edit of the manifest into a case's arrange step. It starts from a fresh valid
  // manifest each time, so edits do not add up from case to case.
  auto with = [](std::function<void(nlohmann::json&)> edit) {
    return [edit](InPlaceRun& t) {
      auto m = t.manifest("0.0.73");
      edit(m);
      t.serve_manifest(m);
    };
  };
  const std::vector<Case> cases = {
      // The own version wins over everything else the manifest says.
      {"same version, desktop changed, no supervisor block", with([](nlohmann::json& m) {
         // Replaces the whole manifest. Its version equals the configured 0.0.72, which must be
         // noticed before desktop_changed or the absent supervisor block is looked at.
         m = {{"version", "0.0.72"}, {"desktop_changed", true}};
       }),
       "AlreadyLatest 0.0.72"},
      {"desktop changed", with([](nlohmann::json& m) { m["desktop_changed"] = true; }),
       "NotApplicable: desktop binary changed — " + platform::installer_path_name() + " path will refresh the tray UI"},
      {"no supervisor block", with([](nlohmann::json& m) { m.erase("supervisor"); }),
       "NotApplicable: manifest missing supervisor block"},
      {"supervisor null", with([](nlohmann::json& m) { m["supervisor"] = nullptr; }),
       "NotApplicable: manifest missing supervisor block"},
      {"no entry for this platform", with([](nlohmann::json& m) {
         // Moves the valid entry under another platform's key, so the block is present and well
         // formed but has nothing for the platform the test runs on.
         m["supervisor"]["platforms"] = {{"macos-aarch64", m["supervisor"]["platforms"][platform::platform_key()]}};
       }),
       "NotApplicable: no supervisor entry for target " + platform::platform_key()},
      {"manifest host unreachable",
       [](InPlaceRun& t) {
         // Nothing listens on this port, so the request fails before any answer; that is a fetch
         // failure, whereas the 404 page in the next case is an answer that fails to parse.
         t.cfg_.release_manifest_url =
             "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/latest.json";
       },
       "NotApplicable: manifest fetch: …"},
      {"manifest not JSON",
       [](InPlaceRun& t) { t.release_.reply("GET", "/latest.json", 404, "<html>gone</html>", "text/html"); },
       "NotApplicable: manifest parse: …"},
      {"manifest larger than its cap", [](InPlaceRun& t) { t.cfg_.manifest_max_bytes = 16; },
       "NotApplicable: manifest parse: answer too large: …"},
  };
  const Config base = cfg_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undo the previous case first, then arrange, then start, so the new App is built from this
    // case's settings.
    cfg_ = base;
    serve_defaults();
    c.arrange(*this);
    start();
    // The servers keep counting across cases, so each case is measured against the counts just
    // before its run.
    const std::size_t downloads_before = requests_to(release_, "/zav-nestora");
    const std::size_t stops_before = control_.request_count();
    const std::string got = describe(run());
    // The ellipsis takes three bytes in UTF-8, so its size is computed and cut off before the rest
    // is compared as a prefix.
    if (c.expected.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - std::string("…").size()))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(requests_to(release_, "/zav-nestora"), downloads_before);
    EXPECT_EQ(control_.request_count(), stops_before);
    expect_supervisor_untouched();
    // Stops this round's child before start() replaces the App that holds it.
    shutdown_supervisor(*app_);
  }
}

// These runs end in Failed where the earlier table expects NotApplicable: the update was wanted
// but broke off. Whether the fault lies in the artifact or in the stop request, the old supervisor
// keeps its pid and its file.
TEST_F(InPlaceRun, FailuresBeforeTheStopLeaveServicesAndSupervisorRunning) {
  struct Case {
    std::string name;
    std::function<void(InPlaceRun&)> arrange;
    std::string expected;  // the exact text, or its start when it ends in "…"; {stop} is the stop-all address
    std::size_t stop_all_calls;
  };
  const std::vector<Case> cases = {
      {"artifact answers 404 with a text body",
       [](InPlaceRun& t) { t.release_.reply("GET", "/zav-nestora", 404, "Not Found"); }, "signature verify: verify: …",
       0},
      {"artifact host unreachable",
       [](InPlaceRun& t) {
         // The manifest itself stays reachable and valid; just the artifact's address leads to a
         // port where nothing listens.
         auto m = t.manifest("0.0.73");
         m["supervisor"]["platforms"][platform::platform_key()]["url"] =
             "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/zav-nestora";
         t.serve_manifest(m);
       },
       "download request: …", 0},
      {"artifact broken off midway",
       [](InPlaceRun& t) {
         t.release_.get("/zav-nestora", [](const httplib::Request&, httplib::Response& res) {
           // Announces 1,000,000 bytes but delivers four. The first call, at offset 0, writes them
           // and returns true; the next one, at offset 4, returns false, which breaks the transfer
           // off with most of the body owed.
           res.set_content_provider(1'000'000, "application/octet-stream",
                                    [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset == 0)
                                        sink.write(
                                            "\x7f"
                                            "ELF",
                                            4);
                                      return offset == 0;
                                    });
         });
       },
       "download stream: …", 0},
      {"artifact larger than its cap", [](InPlaceRun& t) { t.cfg_.supervisor_max_bytes = 1000; },
       "download stream: answer too large: …", 0},
      {"stop-all answers 503", [](InPlaceRun& t) { t.control_.reply("POST", "/updater/stop-all", 503, "busy"); },
       "stop-all: POST {stop}: HTTP 503 Service Unavailable", 1},
      {"control plane not running",
       [](InPlaceRun& t) { t.cfg_.control_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()); },
       "stop-all: POST {stop}: …", 0},
      // Last: the silent peer keeps its request until the fixture ends.
      {"control plane accepts and goes quiet",
       [](InPlaceRun& t) {
         // The request arrives and is counted, but no answer comes, so the stall timeout has to
         // end the wait. One second replaces the usual five to keep the test short.
         t.control_.silent("POST", "/updater/stop-all");
         t.cfg_.update_stall_timeout = 1s;
       },
       "stop-all: POST {stop}: …", 1},
  };
  const Config base = cfg_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = base;
    serve_defaults();
    c.arrange(*this);
    start();
    // Taken after start() and before the run, so the difference below belongs to this case alone.
    const std::size_t stops_before = control_.request_count();
    std::string expected = c.expected;
    // Filled in after arrange, because a case may have changed control_url. The 6 is the length of
    // the placeholder.
    if (auto at = expected.find("{stop}"); at != std::string::npos) {
      expected.replace(at, 6, cfg_.control_url + "/updater/stop-all");
    }

    const auto outcome = run();
    const auto* failed = as<InPlaceOutcome::Failed>(outcome);
    ASSERT_NE(failed, nullptr) << describe(outcome);
    if (expected.ends_with("…")) {
      EXPECT_TRUE(failed->error.starts_with(expected.substr(0, expected.size() - std::string("…").size())))
          << failed->error;
    } else {
      EXPECT_EQ(failed->error, expected);
    }
    // Tells a refused stop from one that never arrived: the 503 and the silent peer each count one
    // request, the closed port none.
    EXPECT_EQ(control_.request_count() - stops_before, c.stop_all_calls);
    expect_supervisor_untouched();
    // The new file, written before the stop, does not stay behind when the stop fails.
    EXPECT_FALSE(fs::exists(install_dir_ / (".zav-nestora-" + std::to_string(::getpid()) + ".tmp")));
    shutdown_supervisor(*app_);
  }
}

// The rename fails after the services and the old process have been stopped, so the run must bring
// the old build back and still report the failure.
TEST_F(InPlaceRun, ARefusedRenameStartsTheOldSupervisorAgain) {
  // The file to replace is a folder with something in it, so the rename is refused.
  const fs::path blocked = dir_.path() / "blocked" / "zav-nestora";
  // A folder with content cannot be replaced by renaming a file onto it, and unlike permissions
  // this holds for root as well.
  fs::create_directories(blocked / "inside");
  start();
  // The target differs from the file the supervisor is started from, so the rename can fail while
  // the old executable remains intact for the restart.
  const auto outcome =
      run_inplace_update(*app_, {.replace_target = [&](const App&) -> Result<fs::path> { return blocked; }});

  const auto* failed = as<InPlaceOutcome::Failed>(outcome);
  ASSERT_NE(failed, nullptr) << describe(outcome);
  EXPECT_TRUE(failed->error.starts_with("file replace: rename: ")) << failed->error;
  EXPECT_EQ(control_.request_count(), 1u);
  // The old build was stopped and started again from the file that is still in place.
  EXPECT_FALSE(process_alive(*old_pid_));
  // A child is registered again; it is a new process, since the old pid was just found dead.
  const auto restarted = registered_pid();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(process_alive(*restarted));
  EXPECT_EQ(image_of(*restarted), file_id(supervisor_path_));
  EXPECT_EQ(read_file(supervisor_path_), old_bytes_);
  // The complete temporary file stays beside the target.
  EXPECT_EQ(read_file(blocked.parent_path() / (".zav-nestora-" + std::to_string(::getpid()) + ".tmp")), new_bytes_);
  // The restart worked, so no ERROR record is expected; the next test covers a restart that fails.
  EXPECT_TRUE(logs_.matching("ERROR nestora_desktop").empty()) << logs_.text();
}

// Same refused rename, but now the way back fails too. The outcome still names the rename, the
// first cause, and the failed restart appears in the log.
TEST_F(InPlaceRun, AFailedRestartAfterARefusedRenameIsLogged) {
  const fs::path blocked = dir_.path() / "blocked" / "zav-nestora";
  fs::create_directories(blocked / "inside");
  // Start before the execute bit is taken away below; a process that already runs is not affected
  // by the change of mode.
  start();
  // The old executable can no longer be started (no execute bit stops even root).
  fs::permissions(supervisor_path_, fs::perms(0644));
  const auto outcome =
      run_inplace_update(*app_, {.replace_target = [&](const App&) -> Result<fs::path> { return blocked; }});

  const auto* failed = as<InPlaceOutcome::Failed>(outcome);
  ASSERT_NE(failed, nullptr) << describe(outcome);
  EXPECT_TRUE(failed->error.starts_with("file replace: rename: ")) << failed->error;
  // The old process was stopped and none took its place, so no child may remain registered.
  EXPECT_FALSE(registered_pid().has_value());
  const auto err = logs_.matching(
      "ERROR nestora_desktop: failed to restart old supervisor after atomic_replace failure spawn_err=\"spawn "
      "supervisor: ");
  EXPECT_EQ(err.size(), 1u) << logs_.text();
}

// The target is resolved before the download, so an install without a known folder fails with no
// artifact fetched and no service stopped.
TEST_F(InPlaceRun, AnUnresolvableTargetStopsNothing) {
  start();
  // Neither the program's folder nor a resource folder can be found.
  const auto outcome = run_inplace_update(*app_, {.replace_target = [](const App& app) {
    return supervisor_replace_target(app.config(), std::nullopt, std::nullopt);
  }});
  const auto* failed = as<InPlaceOutcome::Failed>(outcome);
  ASSERT_NE(failed, nullptr) << describe(outcome);
  EXPECT_EQ(failed->error, "resolve binary path: could not resolve supervisor binary directory");
  EXPECT_EQ(requests_to(release_, "/zav-nestora"), 0u);
  EXPECT_EQ(control_.request_count(), 0u);
  expect_supervisor_untouched();
}

// A supervisor that a package manager installed is its to replace: the in-place path steps
// aside with the installer path's words, before it downloads or stops anything. (dpkg's own
// lists are covered in the self-updater's tests and by the package test as root.)
TEST_F(InPlaceRun, StepsAsideForAPackageManagersFile) {
  start();
  const auto outcome = run_inplace_update(*app_, {.replace_target = [](const App&) -> Result<fs::path> {
    return fs::path("/usr/lib/nestora-desktop/zav-nestora");
  }});
  // The path alone leads to this outcome: the test creates no file there, and the supervisor it
  // started runs from another folder.
  EXPECT_EQ(describe(outcome), "NotApplicable: installed by the system package manager; update it there");
  EXPECT_EQ(requests_to(release_, "/zav-nestora"), 0u);
  EXPECT_EQ(control_.request_count(), 0u);
  expect_supervisor_untouched();
}

// A folder this user may not write (read-only here, which holds for root too): the new file
// cannot be written, and that is found out before the services are stopped.
TEST_F(InPlaceRun, AFolderThatCannotBeWrittenStopsNothing) {
  // Declared before the start, so a skip leaves no child behind. The mount lasts until the test
  // body ends, which covers the whole run.
  update_test::TestMount readonly(dir_.path() / "readonly", MS_RDONLY, "size=64k,mode=0755");
  if (!readonly.mounted()) GTEST_SKIP() << "no read-only file system for this test: " << readonly.error();
  start();
  const fs::path target = readonly.path() / "zav-nestora";
  const auto outcome =
      run_inplace_update(*app_, {.replace_target = [&](const App&) -> Result<fs::path> { return target; }});
  EXPECT_EQ(describe(outcome), "Failed: file replace: write tmp: Read-only file system");
  // One download and no stop request place the write between the two: the new file is fetched,
  // fails to reach the disk, and the services never notice.
  EXPECT_EQ(requests_to(release_, "/zav-nestora"), 1u);
  EXPECT_EQ(control_.request_count(), 0u);
  expect_supervisor_untouched();
  EXPECT_TRUE(logs_.matching("all supervised services stopped").empty()) << logs_.text();
}

// The signature vouches for the bytes, not for their being runnable, so this failure shows up
// after the rename, when the old file is already gone.
TEST_F(InPlaceRun, ANewBuildThatCannotStartStaysInPlace) {
  // A signed artifact that is not a program: the replacement goes through, the start fails,
  // and nothing is rolled back.
  const std::string not_a_program = "this is not an executable\n";
  update_test::MinisignTool tool(dir_.path());
  // SetUp() did not keep its secret key, so a second pair is made, and the configured public key
  // must change with it.
  const auto keys = tool.generate("second");
  write_file(dir_.path() / "text", not_a_program);
  cfg_.update_pubkey = keys.pub_base64();
  // manifest() fills in the signature of new_bytes_, which would not match this text, so it is
  // overwritten before the manifest is served.
  auto m = manifest("0.0.73");
  m["supervisor"]["platforms"][platform::platform_key()]["signature"] =
      base64_encode(tool.sign(keys, dir_.path() / "text"));
  serve_manifest(m);
  release_.reply("GET", "/zav-nestora", 200, not_a_program, "application/octet-stream");
  // The old supervisor is still the working helper; the unusable bytes come in with the update.
  start();

  const auto outcome = run();
  const auto* failed = as<InPlaceOutcome::Failed>(outcome);
  ASSERT_NE(failed, nullptr) << describe(outcome);
  EXPECT_TRUE(failed->error.starts_with("spawn new supervisor: spawn supervisor: ")) << failed->error;
  EXPECT_EQ(read_file(supervisor_path_), not_a_program);
  // Neither build is running now: the old one was stopped for the replacement and the new one
  // never started.
  EXPECT_FALSE(registered_pid().has_value());
  EXPECT_FALSE(process_alive(*old_pid_));
}

// Two threads update through the same App. The stop-all handler measures whether the runs overlap,
// since each run passes through it once.
TEST_F(InPlaceRun, RunsStartedTogetherTakeTurns) {
  // Held by shared pointers because the handler belongs to a server in the fixture, which outlives
  // this test body and its locals.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  control_.post("/updater/stop-all", [in_flight, most](const httplib::Request&, httplib::Response& res) {
    const int now = ++*in_flight;
    int seen = most->load();
    // Raises the maximum without losing another thread's value: a failed exchange reloads seen,
    // and the loop ends once seen is at least now. With two handlers inside, the second gets now =
    // 2 and most becomes 2.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Holds the request open long enough for an overlapping run to arrive and be counted.
    std::this_thread::sleep_for(200ms);
    --*in_flight;
    res.status = 200;
  });
  start();

  // Each thread writes its own variable, and both are read after the joins, so they need no lock.
  std::optional<InPlaceOutcome> first, second;
  std::thread a([&] { first = run(); });
  std::thread b([&] { second = run(); });
  a.join();
  b.join();

  ASSERT_TRUE(first && second);
  EXPECT_NE(as<InPlaceOutcome::Updated>(*first), nullptr) << describe(*first);
  EXPECT_NE(as<InPlaceOutcome::Updated>(*second), nullptr) << describe(*second);
  // The second run does not skip its work after the first: both stop the services, yet at most one
  // was in the handler at a time.
  EXPECT_EQ(control_.request_count(), 2u);
  EXPECT_EQ(most->load(), 1);
  // After two replacements one live supervisor is registered, and the file holds the complete new
  // build.
  const auto pid = registered_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(process_alive(*pid));
  EXPECT_EQ(read_file(supervisor_path_), new_bytes_);
}

// Headers in, then a chunked body that breaks before its first byte: the answer had begun,
// so the failure belongs to reading it, not to sending the request.
TEST_F(InPlaceRun, AnAnswerCutOffBeforeItsFirstBodyByteIsAReadingFailure) {
  // The provider returns false on its first call, after the headers have gone out, so the client
  // sees an answer that starts and then ends without a body.
  auto cut_off = [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink&) { return false; });
  };
  release_.get("/latest.json", cut_off);
  start();
  auto outcome = describe(run());
  EXPECT_TRUE(outcome.starts_with("NotApplicable: manifest parse: ")) << outcome;
  expect_supervisor_untouched();

  // Restores the good manifest, so the second run gets past it and meets the broken artifact. The
  // App and supervisor from the first run are used again, since that run left them untouched.
  serve_defaults();
  release_.get("/zav-nestora", cut_off);
  outcome = describe(run());
  EXPECT_TRUE(outcome.starts_with("Failed: download stream: ")) << outcome;
  // Counts both runs together: neither got as far as asking the services to stop.
  EXPECT_EQ(control_.request_count(), 0u);
  expect_supervisor_untouched();
}

}  // namespace
}  // namespace nestora
#endif
