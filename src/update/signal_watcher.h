// The background task that turns an update request file, dropped into the data directory by
// another part of the product, into an update flow.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "app/app.h"
#include "core/result.h"
#include "update/update_signal.h"

namespace nestora {

struct SignalWatcherOptions {
  // Removes the consumed file; the file system's removal when empty.
  std::function<Result<void>(const std::filesystem::path&)> remove;
  // Start the flows as tasks of their own and return at once; the real flows when empty.
  std::function<void(const App&, UpdateSignal)> start_silent;
  std::function<void(const App&)> start_interactive;
};

// Looks for ~/.zav/data/nestora/desktop/update-requested after a pause from the end of each
// look, reads it, removes it, and starts the silent flow for a current-format request or the
// interactive flow for anything else. Runs until `stop`; ends at once when the profile
// folder is unknown.
//
// A file that can be read but not removed would start a flow at every look. Such a file is
// acted on once: it is skipped (and its removal retried quietly) until its content or its
// modification time changes or it disappears.
void update_signal_watcher(const App& app, std::stop_token stop, const SignalWatcherOptions& options = {});

}  // namespace nestora
