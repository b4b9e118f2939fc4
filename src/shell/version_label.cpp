#include "shell/version_label.h"

#include "app/local_service.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/http.h"
#include "update/small_file.h"

namespace nestora {

std::string version_label(const std::string& shell_version, const std::optional<std::string>& services_version) {
  if (!services_version || *services_version == shell_version || *services_version == "dev") {
    return "Version " + shell_version;
  }
  return "Tray " + shell_version + " \u00b7 Services " + *services_version;
}

namespace {

std::optional<std::string> fetch_services_version(const App& app, std::stop_token stop) {
  // No time limit: the control plane may be slow to answer, and a stop of the shell still
  // ends the request.
  http::Request request;
  request.url = app.config().control_url + "/version";
  request.stop = stop;
  auto response = send_local(app, request);
  if (!response || !response->success()) return std::nullopt;
  auto doc = json::Document::parse(response->body);
  if (!doc) return std::nullopt;
  auto root = doc->root();
  if (!root) return std::nullopt;
  return root->string_if_present("version");
}

std::optional<std::string> read_services_version_file(const App& app) {
  auto dir = app.paths().nestora_dir();
  if (!dir) return std::nullopt;
  // Read on every pointer movement over the icon, on the main thread: bounded and never
  // waiting on what another program left at the path.
  auto content = read_utf8_file(*dir / app.config().services_version_file);
  if (!content) return std::nullopt;
  auto trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One rule for both routines, so neither undoes the other: the control plane's answer when
// there is one, else the file's version.
std::string current_label(const App& app, const std::optional<std::string>& polled) {
  return version_label(app.config().version, polled ? polled : read_services_version_file(app));
}

}  // namespace

void version_label_poller(const App& app, std::stop_token stop) {
  std::string last_applied;
  for (;;) {
    auto pause = last_applied.empty() ? app.config().version_poll_first : app.config().version_poll_every;
    if (!app.sleeper().sleep_for(pause, stop)) return;
    auto services = fetch_services_version(app, stop);
    if (stop.stop_requested()) return;
    auto label = current_label(app, services);
    auto& slot = app.version_menu_item();
    std::lock_guard lock(slot.mu);
    slot.polled_services_version = services;
    // Also when a tray event left the item showing something else since.
    if (label == last_applied && (!slot.item || slot.item->text() == label)) continue;
    last_applied = label;
    if (!slot.item) continue;
    if (auto r = slot.item->set_text(label); r) {
      logging::info("tray version label updated", {logging::field("label", label)});
    } else {
      logging::warn("tray version label set_text failed", {logging::field("err", r.error_text())});
    }
  }
}

void refresh_version_label(const App& app) {
  auto& slot = app.version_menu_item();
  std::lock_guard lock(slot.mu);
  if (!slot.item) return;
  auto label = current_label(app, slot.polled_services_version);
  // Every pointer movement lands here: an unchanged text is left alone.
  if (slot.item->text() != label) (void)slot.item->set_text(label);
}

}  // namespace nestora
