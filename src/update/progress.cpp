#include "update/progress.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "app/local_service.h"
#include "core/log.h"
#include "platform/http.h"

namespace nestora {
namespace {

// Control characters cannot travel inside a header value: CR and LF would split the header,
// the rest is refused by servers or silently altered on the way.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

void post_progress(const App& app, const ProgressTarget& target, std::string_view message) {
  const Config& cfg = app.config();
  if (!target.bot_token.empty()) logging::register_secret(target.bot_token);

  std::string url(target.worker_url);
  url += "/api/bot/channels/";
  url += target.channel_id;
  url += "/messages";

  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bot " + std::string(target.bot_token), true},
                     {"Content-Type", "application/json", false}};
  // Text that is not UTF-8 would make the writer throw; it is sent with replacement
  // characters rather than not at all.
  request.body =
      nlohmann::json{{"content", std::string(message)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = cfg.progress_attempt_timeout;
  request.stop = app.runtime().stop_token();
  const bool sendable = header_safe(target.bot_token);

  const int attempts = std::max(cfg.progress_attempts, 1);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Result<http::Response> sent =
        sendable ? send_local(app, request)
                 : Result<http::Response>(Error{"bot token holds a character that cannot be sent in an HTTP header"});
    if (sent && sent->success()) return;
    if (sent && sent->status >= 500 && sent->status <= 599) {
      logging::debug("post_progress server error, retrying",
                     {logging::field("status", http::status_text(sent->status)), logging::field("attempt", attempt)});
    } else if (sent) {
      logging::warn("post_progress non-retryable HTTP status",
                    {logging::field("status", http::status_text(sent->status))});
      return;
    } else {
      logging::debug("post_progress connect failed (worker mid-restart?), retrying",
                     {logging::field("err", sent.error_text()), logging::field("attempt", attempt)});
    }
    // The shell is ending: the message no longer matters.
    if (!app.sleeper().sleep_for(cfg.progress_retry_pause, request.stop)) return;
  }
  logging::warn("post_progress gave up after " + std::to_string(attempts) + " attempts");
}

}  // namespace nestora
