/*
 * Polls for a request file and starts an update flow for a request it takes. A pass checks that
 * the file exists, reads it, tries to remove it, and only then parses the content to choose the
 * silent or the interactive flow. The built-in flows run as tasks of their own, so the loop goes
 * on polling. The only state kept between passes is `stuck`, which remembers a request whose file
 * could not be removed.
 */
#include "update/signal_watcher.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "update/interactive.h"
#include "update/silent.h"
#include "update/small_file.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;

// A request file acted on although it could not be removed.
struct StuckSignal {
  std::string content;
  fs::file_time_type modified;
};

// The task gets its own copies of the app and the request, since both must outlive this call.
void start_silent_task(const App& app, UpdateSignal signal) {
  app.runtime().spawn("silent_update",
                      [app, signal = std::move(signal)](std::stop_token) { run_silent_update(app, signal); });
}

void start_interactive_task(const App& app) {
  app.runtime().spawn("interactive_update", [app](std::stop_token) { run_interactive_update(app); });
}

}  // namespace

void update_signal_watcher(const App& app, std::stop_token stop, const SignalWatcherOptions& options) {
  const auto dir = app.paths().data_dir();
  if (!dir) {
    logging::warn("update signal watcher: no home dir, giving up");
    return;
  }
  const fs::path path = *dir / app.config().update_signal_file;
  logging::info("update signal watcher started", {logging::field("signal_path", path)});

  auto remove = [&](const fs::path& p) { return options.remove ? options.remove(p) : remove_file(p); };
  std::optional<StuckSignal> stuck;

  // The pause runs from the end of one look to the next, so a slow pass never makes two
  // looks follow each other closely.
  while (app.sleeper().sleep_for(app.config().signal_poll_pause, stop)) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      stuck.reset();
      continue;
    }
    // A failure here does not stop the pass; `ec` keeps it for the two checks below, which use
    // `modified` only when `ec` is clear.
    const auto modified = fs::last_write_time(path, ec);

    auto content = read_utf8_file(path);
    // Unreadable content, such as invalid UTF-8, starts no flow.
    if (!content) {
      logging::warn("failed to read update signal", {logging::field("err", content.error_text())});
      (void)remove(path);
      stuck.reset();
      continue;
    }
    // Both must match: the same text written again with a new time is a new request.
    if (stuck && !ec && stuck->modified == modified && stuck->content == *content) {
      if (remove(path)) stuck.reset();
      continue;
    }
    stuck.reset();

    // Removed before the flow starts, so the next look does not take the same request again.
    if (auto removed = remove(path); !removed) {
      logging::warn("failed to remove update signal file", {logging::field("err", removed.error_text())});
      if (!ec) stuck = StuckSignal{*content, modified};
    }

    auto signal = parse_update_signal(*content);
    if (signal) {
      logging::info("update signal: silent + chat-progress mode", {logging::field("channel", signal->channel_id)});
      if (options.start_silent) {
        options.start_silent(app, std::move(signal).value());
      } else {
        start_silent_task(app, std::move(signal).value());
      }
    } else {
      logging::info("update signal: legacy format, falling back to interactive flow");
      if (options.start_interactive) {
        options.start_interactive(app);
      } else {
        start_interactive_task(app);
      }
    }
  }
}

}  // namespace nestora
