// Stands in for the shell that the installer starts, for the installer's test. A GUI program, as
// the shell is: started by a GUI installer it needs no console. It creates
// %USERPROFILE%\.zav\started-by-installer (the folder too) and ends with 0, or with 3 when it
// cannot.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t profile[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 3;
  const std::wstring dir = std::wstring(profile) + L"\\.zav";
  CreateDirectoryW(dir.c_str(), nullptr);
  HANDLE marker = CreateFileW((dir + L"\\started-by-installer").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(marker);
  return 0;
}
