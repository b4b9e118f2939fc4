// The self-updater's install step on Windows: which runs may replace their installation, how
// the downloaded installer is started (a stand-in that reports what it was given), and the
// clearing of installers that earlier updates left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "platform/install.h"
#include "platform/windows/install_win.h"
#include "platform/windows/win_text.h"
#include "support/temp_dir.h"
#include "update/installer_self_updater.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::TempDir;

fs::path beside_this_test(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// key=value lines of the stand-in installer's report, once it has written it.
std::map<std::string, std::string> wait_for_report(const fs::path& program) {
  const fs::path report = program.wstring() + L".report";
  for (int i = 0; i < 300 && !fs::exists(report); ++i) std::this_thread::sleep_for(50ms);
  std::map<std::string, std::string> out;
  std::ifstream in(report, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(WinInstall, OnlyAMarkedFolderTheUserMayChangeIsAnInstallation) {
  TempDir dir;
  const auto layout = install_layout(Config{});
  EXPECT_EQ(layout.shell, fs::path("nestora-desktop.exe"));
  EXPECT_EQ(layout.executables, (std::vector<fs::path>{"nestora-desktop.exe", "zav-nestora.exe"}));

  // An installer's folder with a space and a non-ASCII letter in its name, as under a profile.
  const fs::path root = dir.path() / platform::win::widen("ZAV Nestora \xC3\xA9");
  fs::create_directories(root);
  touch(root / ".nestora-install");
  auto found = platform::locate_installation(root / "nestora-desktop.exe", layout);
  ASSERT_TRUE(found.ok()) << found.error_text();
  EXPECT_EQ(*found, root);
  // Names are compared the way Windows compares them; the probe file left nothing behind.
  EXPECT_TRUE(platform::locate_installation(root / "Nestora-Desktop.EXE", layout).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  const std::string root_text = platform::win::narrow(root.wstring());
  auto other = platform::locate_installation(root / "test_platform_win.exe", layout);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error_text(), "not running from an installation (no .nestora-install in " + root_text +
                                    "); a build is updated by building it again");
  fs::remove(root / ".nestora-install");
  auto unmarked = platform::locate_installation(root / "nestora-desktop.exe", layout);
  ASSERT_FALSE(unmarked.ok());
  EXPECT_EQ(unmarked.error_text(), other.error_text());
  // A folder by the marker's name is no marker.
  fs::create_directory(root / ".nestora-install");
  EXPECT_FALSE(platform::locate_installation(root / "nestora-desktop.exe", layout).ok());
}

TEST(WinInstall, TheInstallerStartsSilentlyIntoTheRootOnItsOwn) {
  TempDir dir;
  const fs::path root = dir.path() / platform::win::widen("Programs\\ZAV Nestora \xC3\xA9");
  const fs::path downloads = dir.path() / "installers";
  fs::create_directories(root);
  fs::create_directories(downloads);
  const fs::path downloaded = downloads / "installer-7-1.download";
  fs::copy_file(beside_this_test(L"installer_probe.exe"), downloaded);

  // A handle of ours that any child would get, were handles inherited.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  wchar_t value[32];
  std::swprintf(value, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
  ::SetEnvironmentVariableW(L"NESTORA_PROBE_HANDLE", value);

  // The root is given with a trailing separator; /D= takes it without.
  auto started = platform::win::start_installer(root.wstring() + L"\\", downloaded);
  ::SetEnvironmentVariableW(L"NESTORA_PROBE_HANDLE", nullptr);
  ASSERT_TRUE(started.ok()) << started.error_text();
  EXPECT_EQ(started->program, downloads / "installer-7-1.exe");
  EXPECT_GT(started->pid, 0u);
  EXPECT_FALSE(fs::exists(downloaded));

  auto report = wait_for_report(started->program);
  ::CloseHandle(event);
  ASSERT_FALSE(report.empty()) << "the installer did not run";
  // NSIS takes /D= last and unquoted, to the end of the line.
  EXPECT_EQ(report["args"], "/S /RUN /D=" + platform::win::narrow(root.wstring()));
  EXPECT_EQ(report["inherited"], "0");
  EXPECT_EQ(report["console"], "0");
  EXPECT_EQ(report["in_job"], "0");
}

// A shell in a job (started by a launcher that uses one) must not take the installer down
// with it: the installer leaves a job that lets it.
TEST(WinInstall, TheInstallerLeavesTheShellsJob) {
  TempDir dir;
  const fs::path downloaded = dir.path() / "installer-8-1.download";
  fs::copy_file(beside_this_test(L"installer_probe.exe"), downloaded);
  std::wstring command = L"\"" + beside_this_test(L"installer_launcher.exe").wstring() + L"\" \"" +
                         (dir.path() / "root").wstring() + L"\" \"" + downloaded.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ASSERT_EQ(code, 0u);
  // The launcher's job ends its processes when the launcher ends: only one that left it reports.
  auto report = wait_for_report(dir.path() / "installer-8-1.exe");
  ASSERT_FALSE(report.empty()) << "the installer did not run to its end";
  EXPECT_EQ(report["in_job"], "0");
}

TEST(WinInstall, AnInstallerThatCannotStartIsAnErrorAndLeavesNoFile) {
  TempDir dir;
  const fs::path downloaded = dir.path() / "installer-7-2.download";
  std::ofstream(downloaded, std::ios::binary) << "not a program";
  auto started = platform::win::start_installer(dir.path() / "root", downloaded);
  ASSERT_FALSE(started.ok());
  const std::string program = platform::win::narrow((dir.path() / "installer-7-2.exe").wstring());
  EXPECT_TRUE(started.error_text().starts_with("CreateProcessW " + program + ": ")) << started.error_text();
  EXPECT_FALSE(fs::exists(dir.path() / "installer-7-2.exe"));

  auto missing = platform::win::start_installer(dir.path() / "root", dir.path() / "installer-7-3.download");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error_text().starts_with("rename ")) << missing.error_text();
}

TEST(WinInstall, InstallersLeftByEarlierUpdatesGoUnlessOneStillRuns) {
  TempDir dir;
  for (const char* name :
       {"installer-1-1.exe", "installer-2-1.download", "installer-3-1.exe", "notes.txt", "other-1.exe"}) {
    touch(dir.path() / name);
  }
  // Held as a running program's file is: open, without leave to delete.
  HANDLE running = ::CreateFileW((dir.path() / "installer-3-1.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  auto removed = platform::remove_stale_installers(dir.path());
  ::CloseHandle(running);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir.path() / "installer-1-1.exe", dir.path() / "installer-2-1.download"}));
  for (const char* name : {"installer-3-1.exe", "notes.txt", "other-1.exe"}) {
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
  // A folder that is not there yet has nothing to clear.
  EXPECT_TRUE(platform::remove_stale_installers(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace nestora
