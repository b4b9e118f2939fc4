// Plays a restarted Explorer for the desktop test: takes the shell's notification-area icon
// away, as a dying taskbar does, and announces a new taskbar the way Explorer does.
//   tray_poke remove     removes the icon of the running shell (exit 1 when none runs)
//   tray_poke announce   broadcasts TaskbarCreated
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "platform/win32/win32_desktop.h"

int wmain(int argc, wchar_t** argv) {
  using namespace nestora::platform;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_poke remove|announce\n");
    return 2;
  }
  if (std::wcscmp(argv[1], L"remove") == 0) {
    HWND shell = ::FindWindowW(kTrayWindowClass, nullptr);
    if (!shell) {
      std::fprintf(stderr, "tray_poke: no shell window\n");
      return 1;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = shell;
    nid.uID = kTrayIconId;
    if (!::Shell_NotifyIconW(NIM_DELETE, &nid)) {
      std::fprintf(stderr, "tray_poke: NIM_DELETE failed (%lu)\n", ::GetLastError());
      return 1;
    }
    return 0;
  }
  if (std::wcscmp(argv[1], L"announce") == 0) {
    const UINT created = ::RegisterWindowMessageW(L"TaskbarCreated");
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, created, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    return 0;
  }
  std::fprintf(stderr, "usage: tray_poke remove|announce\n");
  return 2;
}
