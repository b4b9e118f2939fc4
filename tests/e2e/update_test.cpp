// The update flows end to end: the build's own shell and supervisor, laid out as an
// installation in a temporary folder, update themselves from a signed newer release (a second
// build of this tree, made by the `test_release` target) that the test serves on a free port,
// whose address both builds take from the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ChildProcess;
using support::TempDir;
using ::testing::HasSubstr;

const fs::path kBinDir = NESTORA_TEST_BIN_DIR;
const fs::path kSite = NESTORA_TEST_RELEASE_SITE;
const std::string kOld = NESTORA_TEST_OLD_VERSION;
const std::string kNew = NESTORA_TEST_NEW_VERSION;
// A development release: it carries the development supervisor and says so in its names.
const std::string kInstaller = "nestora-desktop-" + kNew + "-dev-supervisor-linux-x86_64.tar.gz";
const std::string kSupervisorArtifact = "zav-nestora-" + kNew + "-dev-supervisor-linux-x86_64";
// The signal test searches the whole console output for this text at its end, so it has to be a
// string that no ordinary log line could hold.
const std::string kToken = "tok-e2e-0123456789";

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. A call can therefore overrun the limit by a sleep of 20 ms
// plus the time `done` itself takes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every file address in the manifest moved to `base`, keeping the file name.
void rebase_urls(nlohmann::json& node, const std::string& base) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      if (key == "url" && value.is_string()) {
        const auto name = value.get<std::string>().substr(value.get<std::string>().rfind('/') + 1);
        value = base + "/" + name;
      } else {
        rebase_urls(value, base);
      }
    }
  }
}

// The release host: latest.json names the new release (its `desktop_changed` set by the test,
// its files at this host), the artifacts come from the site folder. The installer can be held
// back until the test lets it go.
class ReleaseHost {
 public:
  explicit ReleaseHost(bool desktop_changed) {
    auto manifest = nlohmann::json::parse(support::read_file(kSite / "latest.json"));
    manifest["desktop_changed"] = desktop_changed;
    rebase_urls(manifest, server_.url());
    const std::string manifest_text = manifest.dump();
    server_.get("/latest.json", [manifest_text](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_text, "application/json");
    });
    server_.get("/" + kSupervisorArtifact, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(support::read_file(kSite / kSupervisorArtifact), "application/octet-stream");
    });
    server_.get("/" + kInstaller, [this](const httplib::Request&, httplib::Response& res) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (held_ && std::chrono::steady_clock::now() < deadline) {
        if (server_.wait_for_shutdown(20ms)) return;
      }
      res.set_content(support::read_file(kSite / kInstaller), "application/gzip");
    });
  }
  std::string manifest_url() const { return server_.url() + "/latest.json"; }
  void hold_installer() { held_ = true; }
  void release_installer() { held_ = false; }
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  // Atomic because the test thread writes it while a server handler reads it. It is declared
  // before server_, so it is destroyed after it and a handler still running during the server's
  // teardown can read it.
  std::atomic<bool> held_{false};
  test::LoopbackServer server_;
};

// The build's shell and supervisor in an installation folder of their own, started headless
// with a temporary home.
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but gtest still calls TearDown, which therefore
    // has to cope with a null shell_.
    ASSERT_TRUE(fs::is_regular_file(kSite / "latest.json"))
        << kSite << ": no release site (the test_release target makes it)";
    install_ = root_.path() / "install";
    fs::create_directories(install_ / "bin");
    // The update replaces files under install_, so it works on copies and leaves the build's own
    // programs as they were.
    for (const char* name : {"nestora-desktop", "zav-nestora"}) fs::copy_file(kBinDir / name, install_ / "bin" / name);
    std::ofstream(install_ / ".nestora-install") << "nestora-desktop " << kOld << "\n";
  }

  void TearDown() override {
    if (!shell_) return;
    // Whatever the test left running goes now: first the polite way, then by force.
    auto tree = support::descendants(shell_->pid());
    // The process tree was listed before this point because children of a shell that has ended are
    // given another parent and could no longer be found through its pid.
    if (!shell_->wait_exit(0ms)) {
      shell_->write_stdin("quit\n");
      if (!shell_->wait_exit(30s)) shell_->signal(SIGKILL);
      (void)shell_->wait_exit(10s);
    }
    auto alive = [&] {
      return std::any_of(tree.begin(), tree.end(), [](pid_t p) { return support::process_alive(p); });
    };
    // An EXPECT rather than an ASSERT, so that the loop below still kills the survivors after a
    // failure.
    EXPECT_TRUE(eventually([&] { return !alive(); }, 10s)) << "processes outlived the shell";
    for (pid_t p : tree) {
      if (support::process_alive(p)) ::kill(p, SIGKILL);
    }
    shell_.reset();
  }

  // The old and the new build alike read the release address and the services' ports from
  // the environment, which the restarted program keeps.
  void start_shell(const ReleaseHost& host) {
    ChildProcess::Options o;
    o.program = install_ / "bin" / "nestora-desktop";
    o.env = {{"HOME", home_.path().string()},
             {"NO_COLOR", "1"},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"ZAV_SUPERVISOR_BIN", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt},
             {"NESTORA_TEST_RELEASE_MANIFEST_URL", host.manifest_url()},
             {kTestServicePortsVariable, test::service_ports_value(test::free_service_ports())},
             {"PATH", "/usr/bin:/bin"}};
    o.cwd = home_.path();
    shell_ = std::make_unique<ChildProcess>(std::move(o));
  }

  // The shell's output from `from` on holds `text`.
  bool wait_after(std::size_t from, const std::string& text, std::chrono::milliseconds limit = 30s) {
    // Fetches the output anew at each poll. An offset at the very end is fine: the search finds
    // nothing until more text arrives.
    return eventually([&] { return shell_->output().find(text, from) != std::string::npos; }, limit);
  }
  // Take it before the action under test. Lines such as "services running" are printed at the
  // first start and again after an update, and without the offset the early one would satisfy the
  // wait.
  std::size_t mark() const { return shell_->output().size(); }

  // Both searches begin at the same offset, so the two lines may come in either order.
  bool wait_ready(std::size_t from = 0) {
    return wait_after(from, " INFO supervisor: zav-nestora: services running", 30s) &&
           wait_after(from, "Quit ZAV Nestora", 10s);
  }

  // Gives -1 when no supervisor is found, which is why callers assert a value above 0. The match
  // needs the command line to end in the program's name, so a supervisor started with arguments
  // would be missed.
  pid_t supervisor_pid() const {
    for (pid_t p : support::descendants(shell_->pid())) {
      if (support::proc_cmdline(p).ends_with("/zav-nestora")) return p;
    }
    return -1;
  }

  fs::path data_dir() const { return home_.path() / ".zav" / "data" / "nestora" / "desktop"; }

  // Dropped whole, as the component that requests updates would: written aside, then renamed.
  void drop_signal(const std::string& content) {
    // The folder is not created here, so the shell must have made it first; the tests wait for it
    // to be ready. The unnamed stream closes at the end of its statement, so the content is
    // complete before the rename, and a rename within one folder shows a reader the whole file or
    // none.
    const auto tmp = data_dir() / "update-requested.tmp";
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, data_dir() / "update-requested");
  }

  TempDir root_;
  TempDir home_;
  fs::path install_;
  // Declared last so that it is destroyed first, before the temporary folders the shell works in.
  std::unique_ptr<ChildProcess> shell_;
};

TEST_F(UpdateE2E, NewSupervisorOnlyIsSwappedInPlaceAndTheTrayStays) {
  ReleaseHost host(/*desktop_changed=*/false);
  start_shell(host);
  ASSERT_TRUE(wait_ready()) << shell_->output();
  const pid_t old_supervisor = supervisor_pid();
  ASSERT_GT(old_supervisor, 0);
  const auto old_tree = support::descendants(shell_->pid());

  const auto from = mark();
  shell_->write_stdin("check_updates\n");
  ASSERT_TRUE(wait_after(from, "\u2502 ZAV Nestora updated in place: " + kOld + " \u2192 " + kNew +
                                   ".\n\u2502 Services restarted; the tray stayed alive.\n"))
      << shell_->output();
  EXPECT_THAT(shell_->output(),
              HasSubstr(" INFO nestora_desktop: in-place update succeeded from=" + kOld + " to=" + kNew));

  // The new supervisor runs from the replaced file, under the same shell.
  EXPECT_TRUE(wait_after(from, "development supervisor starting (services version " + kNew + ")")) << shell_->output();
  EXPECT_TRUE(wait_after(from, " INFO supervisor: zav-nestora: services running")) << shell_->output();
  EXPECT_FALSE(shell_->wait_exit(0ms)) << "the tray went away";
  const pid_t new_supervisor = supervisor_pid();
  ASSERT_GT(new_supervisor, 0);
  EXPECT_NE(new_supervisor, old_supervisor);
  for (pid_t p : old_tree) EXPECT_FALSE(support::process_alive(p)) << p << " " << support::proc_cmdline(p);
  EXPECT_EQ(support::read_file(install_ / "bin" / "zav-nestora"), support::read_file(kSite / kSupervisorArtifact));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_supervisor) + "/exe"), install_ / "bin" / "zav-nestora");
  EXPECT_EQ(host.requests_for("/" + kInstaller), 0u) << "the installer path ran as well";
}

TEST_F(UpdateE2E, ChangedDesktopAskedAndAnsweredYesInstallsAndRestartsAsTheNewBuild) {
  ReleaseHost host(/*desktop_changed=*/true);
  start_shell(host);
  ASSERT_TRUE(wait_ready()) << shell_->output();
  const auto old_tree = support::descendants(shell_->pid());
  const pid_t shell_pid = shell_->pid();

  auto from = mark();
  shell_->write_stdin("check_updates\n");
  ASSERT_TRUE(wait_after(
      from, "\u250c Update available\n\u2502 ZAV Nestora " + kNew + " is available. Install and restart now?\n"))
      << shell_->output();
  ASSERT_TRUE(wait_after(from, "answer [y] ")) << shell_->output();
  shell_->write_stdin("y\n");
  ASSERT_TRUE(wait_after(from, " INFO nestora_desktop: update installed, restarting", 60s)) << shell_->output();
  EXPECT_THAT(shell_->output(), HasSubstr(" INFO nestora_desktop: download complete, installing"));

  // The same process runs the new program: its menu carries the new version, its
  // supervisor is a new one, and the old tree is gone.
  from = shell_->output().find(" INFO nestora_desktop: update installed, restarting", from);
  ASSERT_TRUE(wait_ready(from)) << shell_->output();
  EXPECT_TRUE(wait_after(from, "Version " + kNew)) << shell_->output();
  EXPECT_TRUE(wait_after(from, "development supervisor starting (services version " + kNew + ")")) << shell_->output();
  EXPECT_EQ(shell_->pid(), shell_pid);
  EXPECT_FALSE(shell_->wait_exit(0ms));
  for (pid_t p : old_tree) EXPECT_FALSE(support::process_alive(p)) << p << " " << support::proc_cmdline(p);
  EXPECT_THAT(support::read_file(install_ / ".nestora-install"), HasSubstr(kNew));
  EXPECT_TRUE(wait_after(from, " INFO nestora_desktop: removed the previous installation")) << shell_->output();
  EXPECT_FALSE(fs::exists(root_.path() / "install.previous"));

  // And it is the new build in every other way: a check now finds nothing newer.
  from = mark();
  shell_->write_stdin("check_updates\n");
  EXPECT_TRUE(wait_after(from, "\u2502 You're on the latest version (" + kNew + ").")) << shell_->output();
}

TEST_F(UpdateE2E, RequestedBySignalReportsInTheChatAndAnnouncesTheNewVersionAfterTheRestart) {
  ReleaseHost host(/*desktop_changed=*/true);
  host.hold_installer();
  test::LoopbackServer chat;
  const std::string path = "/api/bot/channels/c-e2e/messages";
  chat.reply("POST", path, 200, "{}", "application/json");
  start_shell(host);
  ASSERT_TRUE(wait_ready()) << shell_->output();
  const pid_t shell_pid = shell_->pid();

  drop_signal(nlohmann::json{
      {"channel_id", "c-e2e"},
      {"workspace_id", "w-e2e"},
      {"worker_url", chat.url()},
      {"bot_token", kToken},
      {"requested_at",
       nullptr}}.dump());
  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& r : chat.requests()) {
      EXPECT_EQ(r.path, path);
      EXPECT_EQ(r.header("Authorization"), "Bot " + kToken);
      out.push_back(nlohmann::json::parse(r.body).at("content").get<std::string>());
    }
    return out;
  };
  ASSERT_TRUE(chat.wait_for_requests(3, 30s)) << shell_->output();
  EXPECT_THAT(contents(), ::testing::ElementsAre("_Checking for updates..._",
                                                 "_In-place not applicable (desktop binary changed \u2014 release "
                                                 "archive path will refresh the tray UI). Running "
                                                 "full installer; tray will briefly disappear and come back._",
                                                 "_Downloading installer for `" + kNew + "`..._"));

  // The installer is on its way (held by the host): the marker is there, for this user only.
  const auto marker = data_dir() / "update-completed-pending";
  ASSERT_TRUE(eventually([&] { return host.requests_for("/" + kInstaller) == 1; }, 20s)) << shell_->output();
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0) << marker;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      nlohmann::json::parse(support::read_file(marker)),
      (nlohmann::json{{"channel_id", "c-e2e"}, {"worker_url", chat.url()}, {"bot_token", kToken}, {"version", kNew}}));

  const auto from = mark();
  host.release_installer();
  ASSERT_TRUE(wait_ready(from)) << shell_->output();
  EXPECT_TRUE(wait_after(from, "Version " + kNew)) << shell_->output();
  EXPECT_EQ(shell_->pid(), shell_pid);
  ASSERT_TRUE(chat.wait_for_requests(4, 30s)) << shell_->output();
  EXPECT_EQ(contents().at(3), "**Updated to `" + kNew +
                                  "`.** Tray's back up; in-place updates kick in for any future change that "
                                  "doesn't touch the desktop binary.");
  EXPECT_TRUE(eventually([&] { return !fs::exists(marker); }, 10s));
  EXPECT_TRUE(wait_after(from, " INFO nestora_desktop: post-restart notice posted version=" + kNew))
      << shell_->output();
  EXPECT_EQ(chat.request_count(), 4u);
  EXPECT_EQ(shell_->output().find(kToken), std::string::npos) << "the bot token reached the console";
}

TEST_F(UpdateE2E, LegacySignalAsksOnTheConsole) {
  ReleaseHost host(/*desktop_changed=*/true);
  start_shell(host);
  ASSERT_TRUE(wait_ready()) << shell_->output();
  const auto from = mark();
  drop_signal("");
  ASSERT_TRUE(wait_after(from, " INFO nestora_desktop: update signal: legacy format, falling back to interactive flow"))
      << shell_->output();
  ASSERT_TRUE(wait_after(from, "\u2502 ZAV Nestora " + kNew + " is available. Install and restart now?\n"))
      << shell_->output();
  ASSERT_TRUE(wait_after(from, "answer [y] ")) << shell_->output();
  EXPECT_FALSE(fs::exists(data_dir() / "update-requested"));
  shell_->write_stdin("n\n");
  EXPECT_TRUE(wait_after(from, " INFO nestora_desktop: user declined update")) << shell_->output();
  EXPECT_EQ(host.requests_for("/" + kInstaller), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "update-completed-pending"));
}

}  // namespace
}  // namespace nestora
