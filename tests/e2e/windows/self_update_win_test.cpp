// The installer-based self-update end to end on Windows (under Wine in the tests): the build's
// installer puts the old version in a folder; that shell, on the console, is asked to check
// for updates against a release host on loopback that offers a newer installer (this tree's
// shell built once more under the next version, signed with the build's test key); answered
// "y", it starts the installer and ends, the installer replaces the files and starts the new
// shell, and nothing of the old version keeps running. With a program file held open the
// installer fails, and the old shell starts again and says why.
#include <windows.h>
// windows.h first: these need its types.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "e2e/windows/shell_process.h"
#include "platform/os.h"
#include "platform/windows/win_text.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::read_file;
using test::pids_after;
using test::process_gone;
using test::ShellProcess;

const fs::path kOldSetup = NESTORA_TEST_OLD_SETUP;
const fs::path kNewSetup = NESTORA_TEST_NEW_SETUP;
const fs::path kNewPayload = NESTORA_TEST_NEW_PAYLOAD;
const fs::path kNewSupervisorSignature = NESTORA_TEST_NEW_SUPERVISOR_SIGNATURE;
const std::string kOld = NESTORA_TEST_OLD_VERSION;
const std::string kNew = NESTORA_TEST_NEW_VERSION;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Runs `command_line` and returns its exit code, or -1 when it did not end within `limit`.
long run(std::wstring command_line, std::chrono::milliseconds limit) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return -2;
  }
  ::CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &code);
  } else {
    ::TerminateProcess(pi.hProcess, 99);
  }
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(static_cast<int>(code));
}

// The processes whose program is `exe` (compared as Windows compares paths).
std::vector<DWORD> processes_of(const fs::path& exe) {
  std::vector<DWORD> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (h == nullptr) continue;
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    if (::QueryFullProcessImageNameW(h, 0, path, &size) &&
        ::CompareStringOrdinal(path, static_cast<int>(size), exe.c_str(), -1, TRUE) == CSTR_EQUAL) {
      out.push_back(entry.th32ProcessID);
    }
    ::CloseHandle(h);
  }
  ::CloseHandle(snap);
  return out;
}

void kill(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return;
  ::TerminateProcess(h, 99);
  ::WaitForSingleObject(h, 10000);
  ::CloseHandle(h);
}

fs::path todays_log() {
  return *platform::user_profile_folder() / ".zav" / "data" / "nestora" / "desktop" /
         ("desktop.log." + test::utc_date());
}

// The installer's silent run into `inst`; removed again (shells killed first) at the end.
struct Installed {
  fs::path inst;
  explicit Installed(fs::path folder) : inst(std::move(folder)) {}
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  ~Installed() {
    for (DWORD pid : processes_of(inst / "nestora-desktop.exe")) kill(pid);
    // The sign-in start and the uninstall entry go with it; the folder with the TempDir.
    (void)run(L"\"" + (inst / L"uninstall.exe").wstring() + L"\" /S", 60s);
  }
};

// The texts in the message boxes that `pid` shows under `title`.
std::vector<std::wstring> message_box_texts(DWORD pid, const std::wstring& title) {
  struct Search {
    DWORD pid;
    std::wstring title;
    std::vector<std::wstring> texts;
  } search{pid, title, {}};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        wchar_t text[256];
        if (owner != s.pid || ::GetWindowTextW(w, text, 256) <= 0 || s.title != text) return TRUE;
        ::EnumChildWindows(
            w,
            [](HWND c, LPARAM found) -> BOOL {
              wchar_t cls[32], label[2048];
              if (::GetClassNameW(c, cls, 32) > 0 && ::lstrcmpiW(cls, L"Static") == 0 &&
                  ::GetWindowTextW(c, label, 2048) > 0) {
                reinterpret_cast<Search*>(found)->texts.emplace_back(label);
              }
              return TRUE;
            },
            p);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.texts;
}

// The release host: latest.json offers the new version (the desktop changed, so the in-place
// path steps aside) with the installer and the supervisor named under this host.
class ReleaseHost {
 public:
  ReleaseHost() {
    const std::string installer_name = kNewSetup.filename().string();
    nlohmann::json manifest = {{"version", kNew},
                               {"desktop_changed", true},
                               {"supervisor",
                                {{"platforms",
                                  {{"windows-x86_64",
                                    {{"url", server_.url() + "/zav-nestora.exe"},
                                     {"signature", base64_encode(read_file(kNewSupervisorSignature))}}}}}}},
                               {"platforms",
                                {{"windows-x86_64",
                                  {{"url", server_.url() + "/" + installer_name},
                                   {"signature", base64_encode(read_file(kNewSetup.wstring() + L".minisig"))}}}}}};
    server_.reply("GET", "/latest.json", 200, manifest.dump(), "application/json");
    server_.reply("GET", "/" + installer_name, 200, read_file(kNewSetup), "application/octet-stream");
    server_.reply("GET", "/zav-nestora.exe", 200, read_file(kNewPayload / "zav-nestora.exe"),
                  "application/octet-stream");
  }
  std::string manifest_url() const { return server_.url() + "/latest.json"; }

 private:
  test::LoopbackServer server_;
};

TEST(SelfUpdateOnWindows, TheInstallerReplacesTheRunningShellAndStartsTheNewOne) {
  support::TempDir dir;
  const fs::path inst = dir.path() / "ZAV Nestora";
  const fs::path shell_exe = inst / "nestora-desktop.exe";
  ASSERT_EQ(run(L"\"" + kOldSetup.wstring() + L"\" /S /D=" + inst.wstring(), 120s), 0);
  ASSERT_TRUE(fs::is_regular_file(inst / ".nestora-install"));
  Installed installed{inst};

  ReleaseHost host;
  ::SetEnvironmentVariableW(L"NESTORA_TEST_RELEASE_MANIFEST_URL", platform::win::widen(host.manifest_url()).c_str());
  const fs::path log = todays_log();
  const auto log_before = fs::exists(log) ? fs::file_size(log) : 0;

  ShellProcess old_shell(shell_exe);
  ::SetEnvironmentVariableW(L"NESTORA_TEST_RELEASE_MANIFEST_URL", nullptr);
  ASSERT_TRUE(old_shell.wait_for_output("Quit ZAV Nestora")) << old_shell.output();
  ASSERT_TRUE(old_shell.wait_for_output("stand-in worker running")) << old_shell.output();
  std::vector<DWORD> old_tree = pids_after(old_shell.output(), "stand-in supervisor started");
  const auto workers = pids_after(old_shell.output(), "stand-in worker running");
  old_tree.insert(old_tree.end(), workers.begin(), workers.end());
  ASSERT_EQ(old_tree.size(), 2u) << old_shell.output();
  EXPECT_NE(old_shell.output().find("Version " + kOld), std::string::npos) << old_shell.output();
  // The running shell holds the mutex the installer waits on.
  HANDLE running = ::OpenMutexW(SYNCHRONIZE, FALSE, L"ZAV.Nestora.Desktop.Running");
  ASSERT_NE(running, nullptr) << "the shell holds no running mutex";
  EXPECT_EQ(::WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(running);

  old_shell.write_stdin("check_updates\r\n");
  ASSERT_TRUE(old_shell.wait_for_output("ZAV Nestora " + kNew + " is available. Install and restart now?"))
      << old_shell.output();
  old_shell.write_stdin("y\r\n");
  // The install step starts the installer and ends this process by itself, with 0.
  EXPECT_EQ(old_shell.wait_exit(90s), 0) << old_shell.output();
  const std::string old_out = old_shell.output();
  EXPECT_NE(old_out.find("download complete, installing"), std::string::npos) << old_out;
  EXPECT_NE(old_out.find("installer started; this process ends so that it can replace the installation"),
            std::string::npos)
      << old_out;
  EXPECT_EQ(old_out.find("update install failed"), std::string::npos) << old_out;
  // Its supervisor went with it (the job that ends with the shell).
  for (DWORD pid : old_tree) EXPECT_TRUE(process_gone(pid, 10s)) << "pid " << pid << " survived\n" << old_out;

  // The installer waits for the old shell, replaces the files and starts the new shell.
  ASSERT_TRUE(
      eventually([&] { return read_file(inst / ".nestora-install").find(" " + kNew + ":") != std::string::npos; }, 90s))
      << read_file(inst / ".nestora-install");
  EXPECT_EQ(read_file(shell_exe), read_file(kNewPayload / "nestora-desktop.exe"));
  // The new shell says its version in its log once its first label poll is done.
  std::string new_log;
  const std::string new_label = "tray version label updated label=Version " + kNew;
  EXPECT_TRUE(eventually(
      [&] {
        new_log = read_file(log).substr(static_cast<std::size_t>(log_before));
        return new_log.find(new_label) != std::string::npos || new_log.find("label=Tray " + kNew) != std::string::npos;
      },
      60s))
      << new_log;
  // One shell runs, the new one, with a supervisor of its own; the installer is gone.
  std::vector<DWORD> shells;
  EXPECT_TRUE(eventually([&] { return (shells = processes_of(shell_exe)).size() == 1; }, 10s)) << shells.size();
  std::vector<DWORD> new_supervisors;
  for (DWORD pid : pids_after(new_log, "stand-in supervisor started")) {
    if (std::find(old_tree.begin(), old_tree.end(), pid) == old_tree.end()) new_supervisors.push_back(pid);
  }
  EXPECT_EQ(new_supervisors.size(), 1u) << new_log;
  const fs::path downloads = fs::path(platform::win::widen(std::getenv("LOCALAPPDATA"))) / "nestora" / "installers";
  for (const auto& e : fs::directory_iterator(downloads)) {
    for (DWORD pid : processes_of(e.path())) EXPECT_TRUE(process_gone(pid, 30s)) << "the installer still runs";
  }
}

}  // namespace
}  // namespace nestora

namespace nestora {
namespace {

// The update is accepted and the old shell ends, but the installer cannot write the
// supervisor (a scanner holds it, sharing reads only): it fails, and since the shell that asked
// for the update is gone, it starts the installed one again, which tells the user why.
TEST(SelfUpdateOnWindows, AFailedInstallStartsTheOldShellAgainWhichSaysWhy) {
  support::TempDir dir;
  const fs::path inst = dir.path() / "ZAV Nestora";
  const fs::path shell_exe = inst / "nestora-desktop.exe";
  ASSERT_EQ(run(L"\"" + kOldSetup.wstring() + L"\" /S /D=" + inst.wstring(), 120s), 0);
  Installed installed{inst};
  const std::string old_marker = read_file(inst / ".nestora-install");
  const std::string old_supervisor = read_file(inst / "zav-nestora.exe");
  const fs::path report = todays_log().parent_path() / "update-failed";
  test::Handle scanner(::CreateFileW((inst / "zav-nestora.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(scanner.h, INVALID_HANDLE_VALUE);

  ReleaseHost host;
  ::SetEnvironmentVariableW(L"NESTORA_TEST_RELEASE_MANIFEST_URL", platform::win::widen(host.manifest_url()).c_str());
  const fs::path log = todays_log();
  const auto log_before = fs::exists(log) ? fs::file_size(log) : 0;
  ShellProcess old_shell(shell_exe);
  ::SetEnvironmentVariableW(L"NESTORA_TEST_RELEASE_MANIFEST_URL", nullptr);
  ASSERT_TRUE(old_shell.wait_for_output("stand-in worker running")) << old_shell.output();
  old_shell.write_stdin("check_updates\r\n");
  ASSERT_TRUE(old_shell.wait_for_output("ZAV Nestora " + kNew + " is available. Install and restart now?"))
      << old_shell.output();
  old_shell.write_stdin("y\r\n");
  ASSERT_EQ(old_shell.wait_exit(90s), 0) << old_shell.output();

  // The installer gives up on the held file after a few seconds and starts the old shell,
  // which logs the reason and shows it.
  const std::string why = "Could not replace " + platform::win::narrow((inst / "zav-nestora.exe").wstring()) +
                          ": another program has it open";
  std::string new_log;
  ASSERT_TRUE(eventually(
      [&] {
        new_log = read_file(log).substr(static_cast<std::size_t>(log_before));
        return new_log.find("update install failed") != std::string::npos;
      },
      90s))
      << new_log;
  std::string logged;  // the log's quoted form doubles the backslashes
  for (char c : why) logged += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(new_log.find("update install failed err=\"" + logged), std::string::npos) << new_log;
  std::vector<DWORD> shells;
  ASSERT_TRUE(eventually([&] { return (shells = processes_of(shell_exe)).size() == 1; }, 10s)) << shells.size();
  // The message box, where the shell has a desktop to show it on (without a display, Wine
  // gives it none and the shell runs its tray on the console, where the box is printed).
  if (new_log.find("the tray runs on the console") == std::string::npos) {
    const std::wstring dialog = platform::win::widen("Update failed: " + why);
    std::vector<std::wstring> texts;
    EXPECT_TRUE(eventually(
        [&] {
          texts = message_box_texts(shells[0], L"ZAV Nestora");
          return std::find(texts.begin(), texts.end(), dialog) != texts.end();
        },
        30s))
        << texts.size() << " texts, first: " << (texts.empty() ? "" : platform::win::narrow(texts[0]));
  }
  // Nothing was replaced, and the report is told once.
  EXPECT_EQ(read_file(inst / ".nestora-install"), old_marker);
  EXPECT_EQ(read_file(inst / "zav-nestora.exe"), old_supervisor);
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace nestora
