// Stands in for a downloaded installer in the install step's test: writes what it was given
// to <its own path>.report and ends with 0.
//   args=<its command line after the program>
//   console=<1 when it has a console>
//   in_job=<1 when it runs in a job object>
//   inherited=<1 when the handle named by NESTORA_PROBE_HANDLE (hexadecimal) was open in it>
// The report is written whole under a temporary name and then renamed, so a reader never
// sees half of it.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The command line after the program's own name, which comes first, quoted or not.
std::wstring arguments() {
  const wchar_t* p = ::GetCommandLineW();
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

bool handle_inherited() {
  wchar_t value[64];
  const DWORD n = ::GetEnvironmentVariableW(L"NESTORA_PROBE_HANDLE", value, 64);
  if (n == 0 || n >= 64) return false;
  const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value, nullptr, 16)));
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) != 0;
}

}  // namespace

int wmain() {
  BOOL in_job = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
  const std::string report =
      "args=" + utf8(arguments()) + "\nconsole=" + (::GetConsoleWindow() != nullptr ? "1" : "0") +
      "\nin_job=" + (in_job ? "1" : "0") + "\ninherited=" + (handle_inherited() ? "1" : "0") + "\n";
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 3;
  const std::wstring final_name = std::wstring(self) + L".report";
  const std::wstring temp_name = final_name + L".tmp";
  HANDLE f = ::CreateFileW(temp_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(f, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  ::CloseHandle(f);
  if (!ok || !::MoveFileExW(temp_name.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
  return 0;
}
