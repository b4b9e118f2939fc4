// The setup step, the tray menu and the dispatch of menu choices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/result.h"
#include "platform/desktop.h"

namespace nestora {

// One row of the tray menu, in display order; a row without an id is a separator.
struct MenuRow {
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool is_separator() const { return id.empty(); }
};

// The ten rows of the tray menu for this build.
std::vector<MenuRow> menu_rows(const Config& config);

// "Version 0.0.72"
std::string initial_version_label(const Config& config);

// Runs once on the main thread when the event loop is ready. An error is fatal.
Result<void> setup_step(const App& app);

// "Open Workspace": hands the web client's address to the system's opener; when that fails,
// logs it and shows the address in a dialog so the user can open it by hand. Blocks while
// the opener answers: a task's work.
void open_workspace(const App& app);

// Routes a menu choice; never waits for the task it starts.
void dispatch_menu_event(const App& app, std::string_view id);

}  // namespace nestora
