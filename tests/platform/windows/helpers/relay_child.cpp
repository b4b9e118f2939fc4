// A sidecar for the spawner's tests. Each argument is one action, run in order:
//   o<hex>   write the bytes to stdout in one write     e<hex>  the same to stderr
//   v<NAME>  print "NAME=<value> (<entries>)" with the number of environment entries of that
//            name in any case, or "NAME unset (0)"
//   n<count> write "line 0" ... "line <count-1>" to stdout in one write
//   r        read stdin up to a line feed and print "in:<line>"
//   g<ms>    start this program again sleeping <ms>, holding our stdout and stderr, and print
//            "grandchild <pid>"
//   w<hex>   write "x" to the handle with that value; prints nothing
//   s<ms>    sleep                                      x<code> exit with that code
//   a        print every argument after this one as "[arg]", then stop; "argv mismatch" when
//            the C runtime and CommandLineToArgvW read them differently
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void write_to(DWORD which, const std::string& bytes) {
  DWORD done = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

void say(const std::string& line) { write_to(STD_OUTPUT_HANDLE, line + "\n"); }

std::string unhex(const std::wstring& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::wcstoul(h.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void print_var(const std::wstring& name) {
  int count = 0;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring entry(p);
    std::size_t eq = entry.find(L'=', 1);
    std::wstring n = entry.substr(0, eq);
    if (CompareStringOrdinal(n.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) ++count;
  }
  FreeEnvironmentStringsW(block);
  wchar_t value[4096];
  DWORD len = GetEnvironmentVariableW(name.c_str(), value, 4096);
  std::string shown = len == 0 ? " unset" : "=" + utf8(std::wstring(value, len));
  say(utf8(name) + shown + " (" + std::to_string(count) + ")");
}

void echo_stdin() {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1 && c != '\n') line.push_back(c);
  say("in:" + line);
}

void start_grandchild(const std::wstring& ms) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" s" + ms;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    say("grandchild failed " + std::to_string(GetLastError()));
    return;
  }
  say("grandchild " + std::to_string(pi.dwProcessId));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void print_args(int from, int argc, wchar_t** argv) {
  int n = 0;
  wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &n);
  if (parsed == nullptr || n != argc) {
    say("argv mismatch");
  } else {
    for (int i = 0; i < argc; ++i) {
      if (std::wcscmp(parsed[i], argv[i]) != 0 && i > 0) say("argv mismatch");
    }
  }
  LocalFree(parsed);
  for (int i = from; i < argc; ++i) say("[" + utf8(argv[i]) + "]");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    std::wstring rest = a.substr(1);
    switch (a.empty() ? L'?' : a[0]) {
      case L'o': write_to(STD_OUTPUT_HANDLE, unhex(rest)); break;
      case L'e': write_to(STD_ERROR_HANDLE, unhex(rest)); break;
      case L'v': print_var(rest); break;
      case L'n': {
        std::string lines;
        for (long k = 0, count = std::wcstol(rest.c_str(), nullptr, 10); k < count; ++k) {
          lines += "line " + std::to_string(k) + "\n";
        }
        write_to(STD_OUTPUT_HANDLE, lines);
        break;
      }
      case L'r': echo_stdin(); break;
      case L'g': start_grandchild(rest); break;
      case L'w': {
        DWORD done = 0;
        auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(rest.c_str(), nullptr, 16)));
        WriteFile(h, "x", 1, &done, nullptr);
        break;
      }
      case L's': Sleep(static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 10))); break;
      case L'x': return static_cast<int>(std::wcstol(rest.c_str(), nullptr, 10));
      case L'a': print_args(i + 1, argc, argv); return 0;
      default: say("unknown action"); return 99;
    }
  }
  return 0;
}
