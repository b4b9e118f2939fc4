#include "update/post_restart.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/local_service.h"
#include "core/log.h"
#include "platform/http.h"
#include "update/post_restart_marker.h"
#include "update/small_file.h"

namespace nestora {

void post_restart_notice(const App& app, std::stop_token stop, const std::optional<std::string>& failed_update) {
  const Config& cfg = app.config();
  const auto path = post_restart_marker_path(app);
  if (!path) return;
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return;  // the usual start: nothing pending

  auto text = read_utf8_file(*path);
  if (!text) {
    logging::warn("failed to read post-restart marker", {logging::field("err", text.error_text())});
    (void)remove_file(*path);
    return;
  }
  auto marker = parse_post_restart_marker(*text);
  if (!marker) {
    logging::warn("failed to parse post-restart marker", {logging::field("err", marker.error_text())});
    (void)remove_file(*path);
    return;
  }
  if (!marker->bot_token.empty()) logging::register_secret(marker->bot_token);

  // Give the restarted services a moment before the first attempt.
  if (!app.sleeper().sleep_for(cfg.notice_first_pause, stop)) return;

  http::Request request;
  request.method = "POST";
  request.url = marker->worker_url + "/api/bot/channels/" + marker->channel_id + "/messages";
  request.headers = {{"Authorization", "Bot " + marker->bot_token, true}, {"Content-Type", "application/json", false}};
  const std::string notice = failed_update ? "_Update failed: " + *failed_update + "._"
                                           : "**Updated to `" + marker->version +
                                                 "`.** Tray's back up; in-place updates kick in for any future change "
                                                 "that doesn't touch the desktop binary.";
  request.body = nlohmann::json{{"content", notice}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A worker that accepts and never answers would otherwise hold the task for good; an
  // attempt cut off this way counts as one without a response.
  request.total_timeout = cfg.notice_attempt_timeout;
  request.stop = stop;

  const int attempts = std::max(cfg.notice_attempts, 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto sent = send_local(app, request);
    if (sent && sent->success()) {
      logging::info("post-restart notice posted", {logging::field("version", marker->version)});
      (void)remove_file(*path);
      return;
    }
    if (sent) {
      logging::warn("post-restart notice rejected",
                    {logging::field("attempt", attempt), logging::field("status", http::status_text(sent->status))});
    } else {
      logging::warn("post-restart notice failed",
                    {logging::field("attempt", attempt), logging::field("err", sent.error_text())});
    }
    if (!app.sleeper().sleep_for(cfg.notice_retry_step * attempt, stop)) return;
  }
  (void)remove_file(*path);
}

}  // namespace nestora
