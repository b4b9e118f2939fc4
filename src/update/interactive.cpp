#include "update/interactive.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/target.h"
#include "supervisor/supervisor.h"

namespace nestora {
namespace {

using platform::DialogKind;

void notify(const App& app, DialogKind kind, std::string text) {
  app.desktop().show_notice({app.config().product_name, std::move(text), kind});
}

std::optional<std::int64_t> as_signed(std::optional<std::uint64_t> n) {
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Shows the download in the tray's tooltip, since the dialogs say nothing until the
// installer is in and a large one takes a while. Updates at most four times a second; the
// tooltip goes back to the product name when the object goes.
class DownloadTooltip {
 public:
  DownloadTooltip(const App& app, const std::string& version)
      : app_(app), prefix_("Downloading " + app.config().product_name + " " + version + "\u2026 ") {}
  ~DownloadTooltip() {
    std::lock_guard lock(mu_);
    if (shown_) app_.desktop().set_tray_tooltip(app_.config().product_name);
  }
  DownloadTooltip(const DownloadTooltip&) = delete;
  DownloadTooltip& operator=(const DownloadTooltip&) = delete;

  // The self-updater may report from a thread of its own.
  void chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
    std::lock_guard lock(mu_);
    received_ += length;
    const auto now = app_.runtime().now();
    // A clock set back counts as time passed, so the tooltip never freezes.
    if (shown_ && now >= last_ && now - last_ < std::chrono::milliseconds(250)) return;
    std::string text = prefix_ + amount(total);
    if (shown_ && text == last_text_) return;
    last_ = now;
    shown_ = true;
    last_text_ = text;
    app_.desktop().set_tray_tooltip(std::move(text));
  }

 private:
  std::string amount(std::optional<std::uint64_t> total) const {
    if (total && *total > 0) {
      const std::uint64_t percent = received_ >= *total ? 100 : received_ * 100 / *total;
      return std::to_string(percent) + "%";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(received_) / (1024.0 * 1024.0));
    return buf;
  }

  std::mutex mu_;
  App app_;
  std::string prefix_;
  std::uint64_t received_ = 0;
  bool shown_ = false;
  std::chrono::system_clock::time_point last_{};
  std::string last_text_;
};

// Step 1. True when the flow goes on to the installer.
bool report_inplace(const App& app, const InPlaceOutcome& outcome) {
  if (auto* u = std::get_if<InPlaceOutcome::Updated>(&outcome.value)) {
    logging::info("in-place update succeeded", {logging::field("from", u->from), logging::field("to", u->to)});
    notify(app, DialogKind::Information,
           app.config().product_name + " updated in place: " + u->from + " \u2192 " + u->to +
               ".\nServices restarted; the tray stayed alive.");
    return false;
  }
  if (auto* a = std::get_if<InPlaceOutcome::AlreadyLatest>(&outcome.value)) {
    logging::info("in-place update: already on latest", {logging::field("version", a->version)});
    notify(app, DialogKind::Information, "You're on the latest version (" + a->version + ").");
    return false;
  }
  if (auto* f = std::get_if<InPlaceOutcome::Failed>(&outcome.value)) {
    logging::warn("in-place update failed; falling back to " + platform::installer_path_name(),
                  {logging::debug_field("err", f->error)});
    return true;
  }
  const auto& n = std::get<InPlaceOutcome::NotApplicable>(outcome.value);
  logging::info("in-place update not applicable; using plugin path", {logging::field("reason", n.reason)});
  return true;
}

}  // namespace

void run_interactive_update(const App& app, const InteractiveUpdateOptions& options) {
  if (!report_inplace(app, run_inplace_step(options.inplace, app))) return;

  auto updater = app.self_updater();
  if (!updater) {
    logging::error("updater plugin not available", {logging::debug_field("err", updater.error_text())});
    notify(app, DialogKind::Error, "Update check failed: " + updater.error_text());
    return;
  }
  const auto stop = app.runtime().stop_token();
  auto checked = (*updater)->check(stop);
  if (!checked) {
    logging::error("update check failed", {logging::debug_field("err", checked.error_text())});
    notify(app, DialogKind::Error, "Could not check for updates: " + checked.error_text());
    return;
  }
  if (!checked->has_value()) {
    logging::info("already on latest version");
    notify(app, DialogKind::Information, "You're on the latest version.");
    return;
  }
  const UpdateOffer offer = std::move(**checked);
  logging::info("update available", {logging::field("version", offer.version)});

  platform::Question question{
      "Update available", app.config().product_name + " " + offer.version + " is available. Install and restart now?",
      "OK", "Cancel", DialogKind::Information};
  if (app.desktop().ask(question) != platform::Answer::Yes) {
    logging::info("user declined update");
    return;
  }

  logging::info("downloading + installing update");
  Result<void> installed = ok();
  {
    DownloadTooltip tooltip(app, offer.version);
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [&tooltip](std::uint64_t chunk_length, std::optional<std::uint64_t> content_length) {
      logging::info("update progress", {logging::field("chunk_length", chunk_length),
                                        logging::debug_field("content_length", as_signed(content_length))});
      tooltip.chunk(chunk_length, content_length);
    };
    callbacks.on_complete = [] { logging::info("download complete, installing"); };
    installed = (*updater)->download_and_install(offer, std::move(callbacks), stop);
  }
  if (!installed) {
    logging::error("update install failed", {logging::debug_field("err", installed.error_text())});
    notify(app, DialogKind::Error, "Update failed: " + installed.error_text());
    return;
  }
  logging::info("update installed, restarting");
  exit_requested.store(true, std::memory_order_seq_cst);
  shutdown_supervisor(app);
  app.desktop().restart();
}

}  // namespace nestora
