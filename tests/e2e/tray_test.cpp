// The real shell, headless, with the development supervisor beside it on the services'
// fixed ports: the supervisor's tree, its output, and every tray action end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/child_process.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::TempDir;

const std::filesystem::path kBinDir = NESTORA_TEST_BIN_DIR;

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A shell started from `bin_dir` (the build's own, or a copy laid out by the test).
struct Tray {
  TempDir home;
  std::unique_ptr<ChildProcess> shell;

  explicit Tray(const std::filesystem::path& bin_dir = kBinDir) {
    ChildProcess::Options o;
    o.program = bin_dir / "nestora-desktop";
    o.env = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"ZAV_SUPERVISOR_BIN", std::nullopt}, {"PATH", "/usr/bin:/bin"}};
    o.cwd = home.path();
    shell = std::make_unique<ChildProcess>(std::move(o));
  }

  bool wait_ready() {
    return shell->wait_for_output(" INFO supervisor: zav-nestora: services running", 30s) &&
           shell->wait_for_output("Quit ZAV Nestora", 10s);
  }

  pid_t supervisor_pid() const {
    for (pid_t p : testing::descendants(shell->pid())) {
      auto cmd = testing::proc_cmdline(p);
      if (cmd.ends_with("/zav-nestora") || cmd == "zav-nestora") return p;
    }
    return -1;
  }

  // Sends a choice and waits for `expected` to appear after it.
  bool choose(const std::string& line, const std::string& expected) {
    shell->write_stdin(line + "\n");
    return shell->wait_for_output(expected, 20s);
  }
};

TEST(TrayE2E, SupervisorRunsWithTheSecretAndQuitLeavesNoProcess) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  auto out = tray.shell->output();
  EXPECT_THAT(out, HasSubstr(" INFO nestora_desktop: spawning supervisor path="));
  EXPECT_THAT(out, HasSubstr(" INFO nestora_desktop: in-place update target verified"));

  auto tree = testing::descendants(tray.shell->pid());
  ASSERT_GE(tree.size(), 4u) << "supervisor and its three services";
  pid_t sup = tray.supervisor_pid();
  ASSERT_GT(sup, 0);
  auto secret = testing::proc_env(sup, "ZAV_RELAY_TRUST_SECRET");
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(std::regex_match(*secret, std::regex("^[0-9a-f]{64}$"))) << *secret;
  EXPECT_FALSE(testing::proc_env(tray.shell->pid(), "ZAV_RELAY_TRUST_SECRET").has_value());
  EXPECT_EQ(out.find(*secret), std::string::npos) << "the secret reached the console";

  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0) << tray.shell->output();
  for (pid_t p : tree) EXPECT_FALSE(testing::process_alive(p)) << p << " " << testing::proc_cmdline(p);
  EXPECT_THAT(tray.shell->output(), HasSubstr(" INFO nestora_desktop: shutdown_supervisor: SIGTERM \u2192 supervisor pid="));
  for (int port : {8787, 8791, 9999}) EXPECT_FALSE(port_open(port)) << port;
}

TEST(TrayE2E, KilledShellTakesTheTreeWithIt) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  auto tree = testing::descendants(tray.shell->pid());
  ASSERT_GE(tree.size(), 4u);
  tray.shell->signal(SIGKILL);
  ASSERT_TRUE(tray.shell->wait_exit(10s).has_value());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto any_alive = [&] {
    for (pid_t p : tree) {
      if (testing::process_alive(p)) return true;
    }
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(any_alive());
}

TEST(TrayE2E, StaleTripleNamedCopyIsReapedAtStart) {
  TempDir install;
  for (const char* name : {"nestora-desktop", "zav-nestora"}) {
    std::filesystem::copy_file(kBinDir / name, install.path() / name);
  }
  auto stale = install.path() / "zav-nestora-x86_64-unknown-linux-gnu";
  std::filesystem::copy_file(kBinDir / "zav-nestora", stale);

  Tray tray(install.path());
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_THAT(tray.shell->output(),
              HasSubstr(" WARN nestora_desktop: reaped stale supervisor binary from previous install stale=" +
                        stale.string()));
  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0);
}

TEST(TrayE2E, EveryTrayActionAgainstTheRealServices) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();

  EXPECT_TRUE(tray.choose("create_workspace", "New workspace ready")) << tray.shell->output();
  EXPECT_TRUE(tray.shell->wait_for_output("\u2502 Workspace code: ", 5s));
  EXPECT_TRUE(tray.shell->wait_for_output("\u2502 Already copied to your clipboard.", 5s));

  EXPECT_TRUE(tray.choose("3", "\u2502 Pair new device")) << tray.shell->output();
  EXPECT_TRUE(tray.shell->wait_for_output(" minutes and has been copied to the clipboard.", 5s));
  EXPECT_TRUE(std::regex_search(tray.shell->output(), std::regex("valid for ~1[45] minutes")));

  EXPECT_TRUE(tray.choose("open_workspace", "[open] https://")) << tray.shell->output();

  // The page's command through a JSON line, then through the console form.
  EXPECT_TRUE(tray.choose(R"({"name":" claude ","systemPrompt":"Be brief.","password":""})",
                          "create_agent_cmd result: "))
      << tray.shell->output();
  EXPECT_TRUE(std::regex_search(
      tray.shell->output(),
      std::regex(R"(create_agent_cmd result: \{"ok":true,"error":null,"agent_id":"[^"]+","agent_name":"claude","password":"[^"]+"\})")))
      << tray.shell->output();

  tray.shell->write_stdin("create_agent\n");
  ASSERT_TRUE(tray.shell->wait_for_output("Name: ", 10s));
  tray.shell->write_stdin("helper\n");
  ASSERT_TRUE(tray.shell->wait_for_output("leave blank to auto-generate): ", 10s));
  tray.shell->write_stdin("hunter2\n");
  ASSERT_TRUE(tray.shell->wait_for_output("System prompt (SOUL.md): ", 10s));
  tray.shell->write_stdin("You help.\n");
  EXPECT_TRUE(tray.shell->wait_for_output(R"("agent_name":"helper","password":"hunter2"})", 20s)) << tray.shell->output();

  // The version item is disabled: choosing it does nothing, and the shell still answers.
  EXPECT_TRUE(tray.choose("version\nmenu", "Version 0.0.72  [version]  (disabled)"));
  EXPECT_EQ(tray.shell->output().find("unknown choice: version"), std::string::npos);

  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0) << tray.shell->output();
}

}  // namespace
}  // namespace nestora
