// The GTK desktop's tray, as the rest of the desktop sees it: the icon and its menu live in
// gtk_tray.cpp (Ayatana AppIndicator, the XEmbed icon where no StatusNotifier host runs, the
// watchdog that makes the indicator again), which also defines GtkDesktop's tray members
// (create_menu_item, build_tray, set_tray_tooltip). Internal to platform/gtk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nestora::platform {

class GtkTray {
 public:
  virtual ~GtkTray() = default;
  // Main thread. The tooltip (the indicator's title for StatusNotifier hosts).
  virtual void set_tooltip(const std::string& text) = 0;
  // Main thread, once the loop has ended: the icon leaves the panel.
  virtual void hide() = 0;
};

// The folder a `cmake --install` tree or a build tree keeps its icons in (share/icons beside
// bin/), when there is one; an installed package finds its icon in the system theme.
std::optional<std::filesystem::path> bundled_icon_dir();

}  // namespace nestora::platform
