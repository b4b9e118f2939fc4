/*
 * Starts a workspace claim at the relay and hands the returned code to the user through the
 * clipboard and a notice. The request, the status, the body and the code are checked in that
 * order, and the first failure ends the task with one shared failure notice. A request stopped by
 * shutdown ends the task with a debug log line and no notice.
 */
#include "actions/workspace.h"

#include <nlohmann/json.hpp>

#include "actions/local_post.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "platform/desktop.h"
#include "platform/http.h"

namespace nestora {

namespace {

void show_failure(const App& app) {
  app.desktop().show_notice_blocking(
      {"Couldn't create workspace",
       "Could not reach the local relay-client on port 8787.\n\nCheck ~/.zav/data/nestora/desktop/desktop.log for "
       "details."});
}

}  // namespace

void create_workspace(const App& app) {
  const auto& config = app.config();
  nlohmann::ordered_json body = {{"saas_url", config.saas_url}};

  auto response = post_local_json(app, config.relay_url + "/api/relay/claim/start", body.dump());
  // Must precede the plain failure test below, which a stopped request would also meet and so
  // raise the failure notice during shutdown.
  if (!response && http::is_stopped(response.error())) {
    // Not a failure: the shell is ending and took the request with it.
    logging::debug("claim/start request stopped", {logging::field("err", response.error_text())});
    return;
  }
  if (!response) {
    logging::error("claim/start request failed", {logging::field("err", response.error_text())});
    return show_failure(app);
  }
  if (!response->success()) {
    logging::error("claim/start non-2xx", {logging::field("status", http::status_text(response->status))});
    return show_failure(app);
  }
  auto doc = json::Document::parse(response->body);
  if (!doc) return show_failure(app);
  auto root = doc->root();
  if (!root) return show_failure(app);
  // A missing or non-string code reads as absent and ends as a failure, so `*code` below is always
  // set.
  auto code = root->string_if_present("pairing_code");
  if (!code) return show_failure(app);

  if (auto r = app.desktop().write_clipboard(*code); !r) {
    logging::warn("clipboard write failed", {logging::field("err", r.error_text())});
  }
  app.desktop().show_notice_blocking(
      {"New workspace ready", "Workspace code: " + *code + "\n\nAlready copied to your clipboard.\n\nOpen " +
                                  config.web_client_url +
                                  ", sign in, then\n\"Add workspace\" \u2192 paste this code to finish setup."});
}

}  // namespace nestora
