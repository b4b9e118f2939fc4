#include "update/silent.h"

#include <string>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/private_files.h"
#include "platform/target.h"
#include "supervisor/supervisor.h"
#include "update/post_restart_marker.h"
#include "update/progress.h"
#include "update/small_file.h"

namespace nestora {

void run_silent_update(const App& app, const UpdateSignal& signal, const SilentUpdateOptions& options) {
  const ProgressTarget target{signal.worker_url, signal.channel_id, signal.bot_token};
  auto post = [&](const std::string& message) { post_progress(app, target, message); };

  post("_Checking for updates..._");
  const InPlaceOutcome outcome = run_inplace_step(options.inplace, app);
  if (auto* u = std::get_if<InPlaceOutcome::Updated>(&outcome.value)) {
    logging::info("silent in-place update succeeded", {logging::field("from", u->from), logging::field("to", u->to)});
    post("**Updated in place: `" + u->from + "` \u2192 `" + u->to +
         "`**\n\nServices restarted on the new binary. Tray stayed alive \u2014 no manual install needed.");
    return;
  }
  if (auto* a = std::get_if<InPlaceOutcome::AlreadyLatest>(&outcome.value)) {
    logging::info("silent: already on latest", {logging::field("version", a->version)});
    post("Already on latest version (`" + a->version + "`).");
    return;
  }
  if (auto* f = std::get_if<InPlaceOutcome::Failed>(&outcome.value)) {
    logging::warn("silent in-place failed; falling back to " + platform::installer_path_name() + " path",
                  {logging::field("err", f->error)});
    post("_In-place swap failed: " + f->error +
         ". Falling back to full installer (the tray will briefly disappear and come back)._");
  } else {
    const auto& n = std::get<InPlaceOutcome::NotApplicable>(outcome.value);
    logging::info("silent: in-place not applicable; using " + platform::installer_path_name() + " path",
                  {logging::field("reason", n.reason)});
    post("_In-place not applicable (" + n.reason +
         "). Running full installer; tray will briefly disappear and come back._");
  }

  auto updater = app.self_updater();
  if (!updater) {
    post("_Updater plugin unavailable: " + updater.error_text() + "._");
    return;
  }
  const auto stop = app.runtime().stop_token();
  auto checked = (*updater)->check(stop);
  if (!checked) {
    post("_Update check failed: " + checked.error_text() + "._");
    return;
  }
  if (!checked->has_value()) {
    post("Already on latest version (no manifest entry).");
    return;
  }
  const UpdateOffer offer = std::move(**checked);
  post("_Downloading installer for `" + offer.version + "`..._");

  // The marker carries the bot token, so it is private to the user from its first byte. A
  // marker that cannot be written only costs the notice after the restart.
  const auto marker = post_restart_marker_path(app);
  if (marker) {
    (void)platform::write_private_file_atomically(
        *marker,
        serialize_post_restart_marker({signal.channel_id, signal.worker_url, signal.bot_token, offer.version}));
  }

  // No progress goes to the chat during the download.
  DownloadCallbacks quiet{[](std::uint64_t, std::optional<std::uint64_t>) {}, [] {}};
  auto installed = (*updater)->download_and_install(offer, std::move(quiet), stop);
  if (!installed) {
    post("_Update failed: " + installed.error_text() + "._");
    if (marker) (void)remove_file(*marker);
    return;
  }
  // The install step came back instead of ending the process: restart into the new version.
  // The marker stays for the restarted shell.
  exit_requested.store(true, std::memory_order_seq_cst);
  shutdown_supervisor(app);
  app.desktop().restart();
}

}  // namespace nestora
