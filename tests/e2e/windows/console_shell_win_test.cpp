// The real shell program on Windows (under Wine in the tests), on the console: it starts the
// supervisor stand-in beside it, relays the stand-in's lines into its log, and on "Quit" stops
// the stand-in's whole process tree and exits with 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_path.h"
#include "e2e/windows/shell_process.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pids_after;
using test::process_gone;
using test::ShellProcess;
using test::utc_date;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConsoleShellOnWindows, StartsTheSupervisorRelaysItsLinesAndQuitsLeavingNoProcess) {
  ShellProcess shell;
  ASSERT_TRUE(shell.wait_for_output("Quit ZAV Nestora")) << shell.output();
  ASSERT_TRUE(shell.wait_for_output("stand-in worker running")) << shell.output();
  // The console's own line ends are CR LF; what is left after them must hold no CR.
  const std::string started = std::regex_replace(shell.output(), std::regex("\r\n"), "\n");
  // The stand-in's lines come through the relay as the supervisor's records, CR LF and all.
  EXPECT_NE(started.find("INFO supervisor: relay trust secret received (64 hexadecimal characters)\n"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("INFO nestora_desktop: spawning supervisor path="), std::string::npos) << started;
  EXPECT_EQ(started.find('\r'), std::string::npos) << "a CR reached the log:\n" << started;
  EXPECT_EQ(started.find("INFO supervisor: \n"), std::string::npos) << "an empty record for a CR LF:\n" << started;
  std::vector<DWORD> tree = pids_after(started, "stand-in supervisor started");
  const auto workers = pids_after(started, "stand-in worker running");
  tree.insert(tree.end(), workers.begin(), workers.end());
  ASSERT_EQ(tree.size(), 2u) << started;

  shell.write_stdin("quit\r\n");
  EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
  for (DWORD pid : tree) EXPECT_TRUE(process_gone(pid, 10s)) << "pid " << pid << " survived\n" << shell.output();

  const std::string out = shell.output();
  EXPECT_NE(out.find("shutdown_supervisor: SIGTERM \xE2\x86\x92 supervisor"), std::string::npos) << out;
  // Windows ends the tree with taskkill /T; Wine's taskkill has no /T, so there the job
  // object's fallback does it.
  const bool by_taskkill = out.find("shutdown_supervisor: taskkill /T succeeded") != std::string::npos;
  const bool by_fallback =
      out.find("taskkill /T returned non-zero \xE2\x80\x94 falling back to child.kill()") != std::string::npos;
  EXPECT_TRUE(by_taskkill || by_fallback) << out;

  const auto profile = platform::user_profile_folder();
  ASSERT_TRUE(profile.has_value());
  const auto log = read_file(*profile / ".zav" / "data" / "nestora" / "desktop" / ("desktop.log." + utc_date()));
  EXPECT_NE(log.find("stand-in supervisor started"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown_supervisor: SIGTERM"), std::string::npos) << log;
  // The relay trust secret (64 hexadecimal characters) never reaches the log.
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{64}"))) << log;
}

// A supervisor named by the override variable in a folder whose name is not ASCII (a user
// profile such as C:\Users\Zoë) is found and started, and its path is logged as it is.
TEST(ConsoleShellOnWindows, AnOverrideInANonAsciiFolderIsStarted) {
  support::TempDir tmp;
  const fs::path folder = tmp.path() / L"Zo\u00eb \u2192 \u4e2d";
  fs::create_directories(folder);
  const fs::path supervisor = folder / L"zav-nestora.exe";
  fs::copy_file(fs::path(NESTORA_TEST_BIN_DIR) / "zav-nestora.exe", supervisor);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZAV_SUPERVISOR_BIN", supervisor.c_str()));
  struct Unset {
    ~Unset() { ::SetEnvironmentVariableW(L"ZAV_SUPERVISOR_BIN", nullptr); }
  } unset;

  ShellProcess shell;
  ASSERT_TRUE(shell.wait_for_output("stand-in worker running")) << shell.output();
  const std::string expected = "INFO nestora_desktop: spawning supervisor path=" + path_to_utf8(supervisor);
  EXPECT_NE(shell.output().find(expected), std::string::npos) << "expected " << expected << "in\n" << shell.output();
  EXPECT_EQ(shell.output().find("supervisor binary not found"), std::string::npos) << shell.output();
  shell.write_stdin("quit\r\n");
  EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
}

}  // namespace
}  // namespace nestora
