// Chat messages about a requested update, posted to the worker's bot API of the request.
#pragma once

#include <string_view>

#include "app/app.h"

namespace nestora {

// Where a progress message goes; the update request's members of the same names.
struct ProgressTarget {
  std::string_view worker_url;  // base address; joined as is, no slash added or removed
  std::string_view channel_id;  // inserted into the path unchanged
  std::string_view bot_token;   // secret: never logged
};

// POST {"content": message} to {worker_url}/api/bot/channels/{channel_id}/messages. Retries
// transport failures and 5xx answers, pausing between attempts through the App's sleeper;
// any other non-2xx answer is final. The caller is never told whether the message arrived.
void post_progress(const App& app, const ProgressTarget& target, std::string_view message);

}  // namespace nestora
