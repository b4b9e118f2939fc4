/*
 * Asks the control plane for a pairing code and shows the outcome in a notice. One internal step
 * sends the request, checks the status and parses the body, turning a failure into display text;
 * both public entries run through it. With a code in hand, the clipboard is written before the
 * notice is shown. A request cut short by shutdown leaves a debug log line and no notice.
 */
#include "actions/pairing.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "actions/local_post.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/http.h"

namespace nestora {

namespace {

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// The first step that fails ends the parse with its error, so a returned IssueResponse has had
// both members read.
Result<IssueResponse> parse_issue_response(const std::string& body) {
  NESTORA_TRY(doc, json::Document::parse(body));
  NESTORA_TRY(root, doc->root());
  NESTORA_TRY(code, root->string("code"));
  NESTORA_TRY(expires, root->u64("expires_at"));
  return IssueResponse{*code, *expires};
}

struct Issued {
  Result<IssueResponse> result;
  bool stopped = false;  // the request was cut short because the shell is ending
};

Issued issue(const App& app) {
  auto now = app.runtime().now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  // At 1700000000 seconds the label is "device-1700000000"; two requests within the same second
  // share a label.
  nlohmann::ordered_json body = {{"label", "device-" + std::to_string(seconds)}, {"user_id", "owner"}};

  auto response = post_local_json(app, app.config().control_url + "/pairing/issue", body.dump());
  // Every text below may carry the peer's bytes and goes to a dialog and the log.
  if (!response) {
    return {Error{"control plane unreachable: " + text::lossy_utf8(response.error_text())},
            http::is_stopped(response.error())};
  }
  if (!response->success()) {
    // `stopped` keeps its default of false here: the peer did answer, so this counts as a real
    // failure.
    return {Error{"issue endpoint returned " + http::status_text(response->status) + ": " +
                  text::lossy_utf8(response->body)}};
  }
  auto parsed = parse_issue_response(response->body);
  if (!parsed) return {Error{"parse: " + text::lossy_utf8(parsed.error_text())}};
  return {std::move(parsed)};
}

}  // namespace

std::int64_t minutes_left(std::uint64_t expires_at_ms, std::int64_t now_ms) {
  // A signed quotient truncated toward zero and clamped at zero: an expired code shows 0, and
  // the unsigned difference below cannot overflow.
  if (now_ms < 0) now_ms = 0;
  // now_ms is not negative here, so the cast keeps its value; a negative one would wrap to a huge
  // number and make a valid code look expired.
  auto now = static_cast<std::uint64_t>(now_ms);
  if (expires_at_ms <= now) return 0;
  constexpr std::uint64_t kMsPerMinute = 60'000;
  // An expiry of 600000 at time 30500 leaves 569500 ms, which gives 9 minutes.
  return static_cast<std::int64_t>((expires_at_ms - now) / kMsPerMinute);
}

// Drops the stopped flag, so a caller sees a shutdown as an ordinary error.
Result<IssueResponse> issue_pairing_code(const App& app) { return issue(app).result; }

void pair_device(const App& app) {
  auto [issued, stopped] = issue(app);
  // A stopped request also holds an error, so this test must come before the one on `issued`, or
  // shutdown would raise a failure notice.
  if (stopped) {
    // Not a failure: the shell is ending and took the request with it.
    logging::debug("pair device request stopped", {logging::field("err", issued.error_text())});
    return;
  }
  if (!issued) {
    logging::error("pair device flow failed", {logging::field("err", issued.error_text())});
    app.desktop().show_notice({"ZAV Nestora", "Could not issue a pairing code:\n\n" + issued.error_text()});
    return;
  }
  if (auto r = app.desktop().write_clipboard(issued->code); !r) {
    logging::warn("failed to copy pair code to clipboard", {logging::field("err", r.error_text())});
  }
  // The clock is read again after the request, so the minutes count from the notice and not from
  // when the code was asked for.
  auto minutes = minutes_left(issued->expires_at, epoch_ms(app.runtime().now()));
  app.desktop().show_notice(
      {"ZAV Nestora", "Pair new device\n\n  " + issued->code + "\n\nThis code is valid for ~" +
                          std::to_string(minutes) +
                          " minutes and has been copied to the clipboard.\n\nOpen the ZAV client on the device you "
                          "want to pair, choose 'Pair', and paste the code."});
}

}  // namespace nestora
