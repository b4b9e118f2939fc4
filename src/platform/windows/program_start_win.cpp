#include <windows.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_start.h"
#include "platform/target.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace {

struct ProgramStart {
  std::wstring path;
  std::wstring command_line;  // as the program received it, its own name first
};

std::mutex start_mu;
std::optional<ProgramStart> recorded_start;

ProgramStart read_program_start() {
  ProgramStart start;
  if (auto exe = current_exe()) start.path = exe->wstring();
  start.command_line = ::GetCommandLineW();
  return start;
}

}  // namespace

void remember_program_start() {
  std::lock_guard lock(start_mu);
  if (!recorded_start) recorded_start = read_program_start();
}

Result<void> restart_self() {
  remember_program_start();
  ProgramStart start;
  {
    std::lock_guard lock(start_mu);
    start = *recorded_start;
  }
  if (start.path.empty()) return Error{"the program's own path is unknown"};
  // The same command line, so the new process sees the same arguments; CreateProcessW may
  // write into it.
  std::vector<wchar_t> command(start.command_line.begin(), start.command_line.end());
  command.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The console or pipes this run was given are the new run's too, as exec would keep them.
  // Nothing else of ours is inheritable.
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  const bool pass_std = si.hStdInput != nullptr || si.hStdOutput != nullptr || si.hStdError != nullptr;
  if (pass_std) {
    si.dwFlags = STARTF_USESTDHANDLES;
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE)
        ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(start.path.c_str(), command.data(), nullptr, nullptr, pass_std ? TRUE : FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
    return Error{"CreateProcessW: " + win::last_error_text()};
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // The new process carries on; this one ends as exec would have replaced it.
  std::fflush(nullptr);
  ::ExitProcess(0);
}

}  // namespace nestora::platform
