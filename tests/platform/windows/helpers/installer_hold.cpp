// Holds what the installer has to wait for or get past, for the installer's test:
//   installer_hold mutex <name> <ms>   own the named mutex (as the running shell does)
//   installer_hold file <path> <ms>    keep the file open without sharing, so nobody can write it
// Prints "holding" once it holds, lets go after <ms> milliseconds, prints "released" and ends
// with 0. Ends with 2 on a usage error and 3 when it cannot take hold.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool parse_ms(const wchar_t* text, DWORD& out) {
  if (*text == L'\0') return false;
  unsigned long long value = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (!std::iswdigit(*p)) return false;
    value = value * 10 + static_cast<unsigned>(*p - L'0');
    if (value > 24ull * 3600 * 1000) return false;
  }
  out = static_cast<DWORD>(value);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD ms = 0;
  if (argc != 4 || !parse_ms(argv[3], ms)) {
    std::fprintf(stderr, "usage: installer_hold mutex <name> <ms> | file <path> <ms>\n");
    return 2;
  }
  const std::wstring what = argv[1];
  HANDLE held = nullptr;
  if (what == L"mutex") {
    held = CreateMutexW(nullptr, TRUE, argv[2]);
    // An existing mutex is not ours yet: take it the way a second shell would have to.
    if (held != nullptr && GetLastError() == ERROR_ALREADY_EXISTS && WaitForSingleObject(held, 0) == WAIT_TIMEOUT) {
      CloseHandle(held);
      held = nullptr;
    }
  } else if (what == L"file") {
    held = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) held = nullptr;
  } else {
    std::fprintf(stderr, "unknown kind: expected mutex or file\n");
    return 2;
  }
  if (held == nullptr) {
    std::fprintf(stderr, "could not take hold: error %lu\n", GetLastError());
    return 3;
  }
  say("holding");
  Sleep(ms);
  if (what == L"mutex") ReleaseMutex(held);
  CloseHandle(held);
  say("released");
  return 0;
}
