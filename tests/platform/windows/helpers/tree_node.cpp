// One process of a test process tree: prints "pid <own pid>", starts the next level (with
// one level fewer, sharing its standard handles) while levels are left, then waits. The wait
// has an end so a tree a failed test leaves behind goes away by itself.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const long levels = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : 1;
  const std::string line = "pid " + std::to_string(GetCurrentProcessId()) + "\n";
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  if (levels > 1) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(levels - 1);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 2;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  Sleep(120'000);
  return 0;
}
