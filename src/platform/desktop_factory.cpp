/*
 * Tries the graphical backends built in, Win32 before GTK, and falls back to the headless desktop,
 * so the choice always holds one; a failed open leaves its error text in fallback_reason.
 */
#include "platform/desktop_factory.h"

#include <cstdlib>

#include "build_switches.h"
#include "platform/headless/headless_desktop.h"
#if NESTORA_WITH_GTK
#include "platform/gtk/gtk_desktop.h"
#endif
#if NESTORA_WITH_WIN32
#include "platform/win32/win32_desktop.h"
#endif

namespace nestora::platform {

namespace {

[[maybe_unused]] bool session_has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

DesktopChoice make_desktop([[maybe_unused]] const Config& config, [[maybe_unused]] bool console) {
  // The one place that names a backend.
  DesktopChoice choice;
#if NESTORA_WITH_WIN32
  if (!console) {
    auto win32 = Win32Desktop::open();
    if (win32) {
      choice.desktop = *win32;
      return choice;
    }
    choice.fallback_reason = win32.error_text();
  }
#endif
#if NESTORA_WITH_GTK
  // With no display GTK is not tried and no reason is recorded here, unlike an open that fails.
  if (!console && session_has_display()) {
    auto gtk = GtkDesktop::open(config.icon_name);
    if (gtk) {
      choice.desktop = *gtk;
      return choice;
    }
    choice.fallback_reason = gtk.error_text();
  }
#endif
  choice.desktop = std::make_shared<HeadlessDesktop>();
  return choice;
}

}  // namespace nestora::platform
