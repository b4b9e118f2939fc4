#include "platform/desktop_factory.h"

#include <cstdlib>

#include "platform/headless/headless_desktop.h"
#ifdef NESTORA_WITH_GTK
#include "platform/gtk/gtk_desktop.h"
#endif

namespace nestora::platform {

namespace {

[[maybe_unused]] bool session_has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

DesktopChoice make_desktop(const Config&) {
  // The one place that names a backend.
  DesktopChoice choice;
#ifdef NESTORA_WITH_GTK
  if (session_has_display()) {
    auto gtk = GtkDesktop::open();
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
