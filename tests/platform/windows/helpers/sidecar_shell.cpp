// Stands in for the shell: starts a sidecar (the program and arguments it is given) through
// the spawner, copies the sidecar's first <lines> stdout lines to its own stdout, then waits
// holding the sidecar. Usage: sidecar_shell <lines> <program> [args...]
#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/process.h"

namespace {

void say(const std::string& line) {
  const std::string bytes = line + "\n";
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const long lines = std::wcstol(argv[1], nullptr, 10);
  nestora::platform::SidecarCommand cmd;
  cmd.program = argv[2];
  for (int i = 3; i < argc; ++i) cmd.args.push_back(utf8(argv[i]));
  auto sidecar = nestora::platform::spawn_sidecar(cmd);
  if (!sidecar) {
    say("spawn failed: " + sidecar.error_text());
    return 3;
  }
  for (long seen = 0; seen < lines;) {
    auto ev = sidecar->events->next();
    if (!ev) return 4;
    if (ev->kind == nestora::platform::OutputEvent::Kind::Stdout) {
      say(ev->data);
      ++seen;
    }
  }
  Sleep(120'000);
  return 0;
}
