#include "shell/setup.h"

#include <optional>
#include <string>

#include "actions/create_agent.h"
#include "actions/pairing.h"
#include "actions/workspace.h"
#include "core/log.h"
#include "shell/entry.h"
#include "shell/version_label.h"
#include "supervisor/locate.h"
#include "supervisor/supervisor.h"
#include "update/failed_update.h"
#include "update/interactive.h"
#include "update/post_restart.h"
#include "update/signal_watcher.h"

namespace nestora {

std::string initial_version_label(const Config& config) { return "Version " + config.version; }

std::vector<MenuRow> menu_rows(const Config& config) {
  return {
      {"create_workspace", "Create Workspace\u2026", std::nullopt, true},
      {"create_agent", "Create Agent\u2026", std::nullopt, true},
      {"pair_device", "Pair new device\u2026", std::nullopt, true},
      {},
      {"open_workspace", "Open Workspace", "CmdOrCtrl+O", true},
      {},
      {"check_updates", "Check for updates\u2026", std::nullopt, true},
      {"version", initial_version_label(config), std::nullopt, false},
      {},
      {"quit", "Quit " + config.product_name, "CmdOrCtrl+Q", true},
  };
}

namespace {

void start_background_tasks(const App& app, const std::optional<std::string>& failed_update) {
  // In this order; none is awaited.
  app.runtime().spawn("ctrl_c_handler", [app](std::stop_token stop) { ctrl_c_handler(app, stop); });
  app.runtime().spawn("update_signal_watcher", [app](std::stop_token stop) { update_signal_watcher(app, stop); });
  app.runtime().spawn("post_restart_notice",
                      [app, failed_update](std::stop_token stop) { post_restart_notice(app, stop, failed_update); });
  app.runtime().spawn("version_label_poller", [app](std::stop_token stop) { version_label_poller(app, stop); });
}

// Stops at the first item that cannot be created and returns that error, so no tray is built from
// a partial menu.
Result<void> build_tray(const App& app) {
  auto& desktop = app.desktop();
  std::vector<platform::MenuEntry> entries;
  for (const auto& row : menu_rows(app.config())) {
    if (row.is_separator()) {
      // A null item is how a separator is passed to the desktop.
      entries.push_back({nullptr});
      continue;
    }
    auto item = desktop.create_menu_item({row.id, row.label, row.enabled, row.accelerator});
    if (!item) return wrap("menu item " + row.id, item.error());
    // The version poller is already running by now; until this registration it finds the slot
    // empty and leaves the label alone.
    if (row.id == "version") app.register_version_menu_item(*item);
    entries.push_back({*item});
  }

  platform::TraySpec tray;
  tray.id = "main";
  tray.tooltip = app.config().product_name;
  tray.icon_name = app.config().icon_name;
  tray.menu = std::move(entries);
  tray.on_menu_event = [app](const std::string& id) { dispatch_menu_event(app, id); };
  tray.on_tray_event = [app](platform::TrayEventKind) { refresh_version_label(app); };
  if (auto r = desktop.build_tray(std::move(tray)); !r) return wrap("tray icon", r.error());
  return ok();
}

}  // namespace

Result<void> setup_step(const App& app) {
  if (auto active = resolve_supervisor_binary(app.config())) reap_stale_supervisor_binaries(app.config(), *active);
  check_inplace_target(app);
  if (auto r = spawn_supervisor(app); !r) return r;
  // Before the post-restart notice starts: a requested update that failed must not be
  // announced as done.
  const auto failed_update = take_failed_update_report(app);
  start_background_tasks(app, failed_update);
  if (auto r = build_tray(app); !r) return r;
  if (failed_update) show_failed_update(app, *failed_update);
  return ok();
}

void open_workspace(const App& app) {
  const std::string& url = app.config().web_client_url;
  if (auto r = app.desktop().open_url(url); !r) {
    logging::error("failed to open workspace URL", {logging::field("err", r.error_text())});
    // Without a browser the item would otherwise do nothing at all: give the user the
    // address to open by hand.
    app.desktop().show_notice({app.config().product_name,
                               "Could not open the web client in a browser.\n\nOpen this address by hand:\n\n" + url});
  }
}

void dispatch_menu_event(const App& app, std::string_view id) {
  if (id == "create_workspace") {
    app.runtime().spawn("create_workspace", [app](std::stop_token) { create_workspace(app); });
  } else if (id == "create_agent") {
    if (auto r = open_create_agent_window(app); !r) {
      logging::error("failed to open create-agent window", {logging::field("err", r.error_text())});
    }
  } else if (id == "pair_device") {
    app.runtime().spawn("pair_device", [app](std::stop_token) { pair_device(app); });
  } else if (id == "open_workspace") {
    // A task: the opener's answer is waited for, and the tray must not freeze meanwhile.
    app.runtime().spawn("open_workspace", [app](std::stop_token) { open_workspace(app); });
  } else if (id == "check_updates") {
    app.runtime().spawn("interactive_update", [app](std::stop_token) { run_interactive_update(app); });
  } else if (id == "quit") {
    ordered_exit(app);
  }
  // Anything else, the version item included: nothing.
}

}  // namespace nestora
