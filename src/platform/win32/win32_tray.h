// The Win32 desktop's tray, as the rest of the desktop sees it: the notification-area icon
// and its menu live in win32_tray.cpp, which also defines Win32Desktop's tray members
// (create_menu_item, build_tray, set_tray_tooltip). The tray speaks through the desktop's
// hidden window: WM_APP + 2 is its icon's callback message and timer 1 tries the icon again;
// WM_APP + 1 is the desktop's own (posted work). Internal to platform/win32.
#pragma once

#include <windows.h>

#include <string>

namespace nestora::platform {

inline constexpr UINT kTrayCallback = WM_APP + 2;
inline constexpr UINT_PTR kAddIconTimer = 1;

class Win32Tray {
 public:
  // Takes the icon out of the notification area.
  virtual ~Win32Tray() = default;
  // Main thread: a message of the desktop's hidden window. True when it was the tray's (the
  // icon's callback, Explorer's TaskbarCreated, the retry timer) and has been handled.
  virtual bool handle(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // Main thread.
  virtual void set_tooltip(const std::string& text) = 0;
  // Main thread: the icon leaves the notification area; the process ends next.
  virtual void remove() = 0;
};

}  // namespace nestora::platform
