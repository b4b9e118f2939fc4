// After a reinstall that a request started, the first start of the new shell announces the
// new version once in the requesting channel.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "app/app.h"

namespace nestora {

// Looks for the post-restart marker once. When there is one: a short pause, then the notice
// with a few attempts, and the marker removed whether or not the notice got through, so it is
// not repeated at the next start. Ends early, leaving the marker, when `stop` is requested.
// `failed_update` is the reason the installer gave when it could not install the update and
// started this (old) shell again: the channel is then told "_Update failed: {reason}._"
// instead of the completion notice.
void post_restart_notice(const App& app, std::stop_token stop,
                         const std::optional<std::string>& failed_update = std::nullopt);

}  // namespace nestora
