#include "update/interactive.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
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

// Keeps an unknown length as nullopt, so the log can tell it from a length of zero. A value above
// 2^63 - 1 turns negative; the tooltip is given the unsigned number instead.
std::optional<std::int64_t> as_signed(std::optional<std::uint64_t> n) {
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Shows the download in the tray's tooltip, since the dialogs say nothing until the
// installer is in and a large one takes a while: how much has arrived of how much, then that
// the installer runs. Updates at most four times a second while downloading; the tooltip goes
// back to the product name when the object goes.
class DownloadTooltip {
 public:
  DownloadTooltip(const App& app, const std::string& version)
      : app_(app), name_(app.config().product_name + " " + version) {}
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
    // A clock set back counts as time passed, so the tooltip never freezes. The last chunk
    // of an announced total always shows: the download is whole.
    const bool whole = total && received_ >= *total;
    if (shown_ && !whole && now >= last_ && now - last_ < std::chrono::milliseconds(250)) return;
    std::string text = "Downloading " + name_ + "\u2026 " + download_amount_text(received_, total);
    if (shown_ && text == last_text_) return;
    last_ = now;
    show(std::move(text));
  }

  // The installer is checked and started from here on; on Windows it ends this process.
  void complete() {
    std::lock_guard lock(mu_);
    show("Installing " + name_ + "\u2026 (" + downloaded_size_text(received_) + " downloaded)");
  }

 private:
  void show(std::string text) {
    shown_ = true;
    last_text_ = text;
    app_.desktop().set_tray_tooltip(std::move(text));
  }

  std::mutex mu_;
  App app_;
  std::string name_;
  std::uint64_t received_ = 0;
  bool shown_ = false;
  // Means something only once shown_ is set, which is why chunk() tests that first.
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

// `n` bytes in the decimal unit that suits `scale` bytes: "8.2 MB" style, bytes as they are.
struct Amounts {
  std::size_t unit = 0;
  static constexpr const char* kNames[] = {"B", "kB", "MB", "GB"};
  static constexpr double kSizes[] = {1, 1e3, 1e6, 1e9};

  explicit Amounts(std::uint64_t scale) {
    while (unit + 1 < std::size(kSizes) && static_cast<double>(scale) >= kSizes[unit + 1]) ++unit;
  }
  std::string number(std::uint64_t n) const {
    if (unit == 0) return std::to_string(n);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / kSizes[unit]);
    return buf;
  }
  std::string name() const { return kNames[unit]; }
};

}  // namespace

std::string download_amount_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  const Amounts amounts(total && *total > received ? *total : received);
  if (!total) return amounts.number(received) + " " + amounts.name() + " so far";
  const std::uint64_t percent = received >= *total ? 100 : received * 100 / *total;
  return amounts.number(received) + " of " + amounts.number(*total) + " " + amounts.name() + " (" +
         std::to_string(percent) + "%)";
}

std::string downloaded_size_text(std::uint64_t size) {
  const Amounts amounts(size);
  return amounts.number(size) + " " + amounts.name();
}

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
    callbacks.on_complete = [&tooltip] {
      logging::info("download complete, installing");
      tooltip.complete();
    };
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
