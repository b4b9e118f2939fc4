// The installer-based self-update on Windows. An installation is a folder the release's
// installer made (it leaves a marker file beside the shell); updating it means running the
// newer release's installer over it. The installer waits for this program to end (the
// running mutex), so the install step starts it and then ends the process.
#include "platform/windows/install_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/log.h"
#include "platform/install.h"
#include "platform/os.h"
#include "platform/private_files.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {
namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) { return win::narrow(p.wstring()); }

bool same_name(const fs::path& a, const fs::path& b) {
  const std::wstring x = a.wstring(), y = b.wstring();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether this user may create files in `dir`: tried, since access lists, read-only media
// and folder redirection all have their say.
bool can_create_files_in(const fs::path& dir) {
  const fs::path probe = dir / (L".nestora-write-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(::GetTickCount64()));
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

bool in_a_job() {
  BOOL in_job = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// NSIS reads /D= to the end of the command line, unquoted, so the folder is written as it is,
// without a trailing separator (except for a drive's root).
std::wstring install_folder_argument(const fs::path& root) {
  std::wstring dir = fs::absolute(root).lexically_normal().wstring();
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return dir;
}

}  // namespace

Result<fs::path> locate_installation(const fs::path& exe, const InstallLayout& layout) {
  const fs::path root = exe.parent_path();
  std::error_code ec;
  const bool marked =
      same_name(exe.filename(), layout.shell.filename()) && fs::is_regular_file(root / layout.marker, ec);
  if (!marked) {
    return Error{"not running from an installation (no " + layout.marker + " in " + text_of(root) +
                 "); a build is updated by building it again"};
  }
  if (!can_create_files_in(root)) {
    return Error{"installed in " + text_of(root) + ", which this user may not change; update it there"};
  }
  return root;
}

Result<void> create_private_folder(const fs::path& dir) { return create_private_directories(dir); }

// The installer's folder is this user's and carries the marker; no package manager has it.
bool managed_by_package_manager(const fs::path&, const fs::path&) { return false; }

// The installer replaces the files itself and keeps no previous release here.
Result<bool> restore_previous_installation() { return false; }

Result<fs::path> installer_download_folder() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH + 1);
  fs::path base;
  if (n > 0 && n <= MAX_PATH) {
    base = fs::path(std::wstring(buf, n));
  } else if (auto home = user_profile_folder()) {
    base = *home / "AppData" / "Local";
  } else {
    return Error{"no cache folder: neither LOCALAPPDATA nor the profile folder is known"};
  }
  fs::path dir = base / "nestora" / "installers";
  NESTORA_TRY_VOID(create_private_folder(dir));
  return dir;
}

namespace win {

Result<StartedInstaller> start_installer(const fs::path& root, const fs::path& downloaded) {
  fs::path program = downloaded;
  program.replace_extension(".exe");
  if (!::MoveFileExW(downloaded.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error{"rename " + text_of(downloaded) + ": " + last_error_text()};
  }
  std::wstring command = L"\"" + program.wstring() + L"\" /S /RUN /D=" + install_folder_argument(root);
  // Its working folder is its own, so that it holds no folder of the installation open.
  const std::wstring cwd = program.parent_path().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  auto start = [&](DWORD extra) {
    return ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags | extra, nullptr,
                            cwd.c_str(), &si, &pi) != 0;
  };
  // The installer is to outlive us, so it leaves our job when the job lets it (asking is
  // the only sure test: a job further out has its say too). A job that refuses keeps it.
  bool started = in_a_job() && start(CREATE_BREAKAWAY_FROM_JOB);
  if (!started) started = start(0);
  if (!started) {
    const std::string why = last_error_text();
    ::DeleteFileW(program.c_str());
    return Error{"CreateProcessW " + text_of(program) + ": " + why};
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return StartedInstaller{program, pi.dwProcessId};
}

}  // namespace win

Result<void> install_release(const fs::path& root, const fs::path& installer, const InstallLayout&,
                             const std::function<void()>& before_exit) {
  NESTORA_TRY(started, win::start_installer(root, installer));
  logging::info("installer started; this process ends so that it can replace the installation",
                {logging::field("pid", started->pid), logging::field("installer", text_of(started->program))});
  if (before_exit) before_exit();
  // As main() ends a run: task threads may still hold the logger or the App, so no
  // destructors run under them; the log's last lines are flushed, bounded.
  logging::shutdown();
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace nestora::platform
