// The Windows stand-in for the development supervisor. It behaves as the shell expects its
// backend to: it writes lines to standard output and standard error, checks the relay trust
// secret it was handed (never showing it), starts a worker process of its own so that there is
// a process tree to stop, and runs until it is ended.
//
//   zav-nestora.exe              the supervisor: starts one worker, then waits
//   zav-nestora.exe --worker     the worker: says it runs, then waits
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool secret_is_well_formed(const char* value) {
  if (value == nullptr || std::strlen(value) != 64) return false;
  for (const char* p = value; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

void say(std::FILE* stream, const std::string& line) {
  // CR LF, as Windows programs end their lines; the shell's relay takes it as one line end.
  std::fprintf(stream, "%s\r\n", line.c_str());
  std::fflush(stream);
}

int run_worker() {
  say(stdout, "stand-in worker running (pid " + std::to_string(::GetCurrentProcessId()) + ")");
  ::Sleep(INFINITE);
  return 0;
}

int run_supervisor() {
  say(stdout, "stand-in supervisor started (pid " + std::to_string(::GetCurrentProcessId()) + ")");
  if (secret_is_well_formed(std::getenv("ZAV_RELAY_TRUST_SECRET"))) {
    say(stdout, "relay trust secret received (64 hexadecimal characters)");
  } else {
    say(stderr, "relay trust secret missing or malformed");
  }
  wchar_t self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) {
    say(stderr, "cannot name my own program; running without a worker");
    ::Sleep(INFINITE);
  }
  std::wstring command = L"\"" + std::wstring(self) + L"\" --worker";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The worker writes into the same pipes; no window of its own.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    say(stderr, "worker did not start: error " + std::to_string(::GetLastError()));
  } else {
    say(stdout, "worker started (pid " + std::to_string(pi.dwProcessId) + ")");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end in CR LF as written, not CR CR LF from the runtime's text mode.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  if (argc > 1 && std::strcmp(argv[1], "--worker") == 0) return run_worker();
  return run_supervisor();
}
