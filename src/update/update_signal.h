// The update request that another part of the product drops into the data directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nestora {

struct UpdateSignal {
  std::string channel_id;    // chat channel for progress messages
  std::string workspace_id;  // required, otherwise unused
  std::string worker_url;    // base address of the worker's bot API
  std::string bot_token;     // secret: never logged
  std::optional<std::string> requested_at;
};

// A JSON object with the five members above (any order, unknown members ignored,
// `requested_at` may be null or absent), or the positional form: an array of exactly five
// values in that order. A repeated member, a wrong JSON type or trailing text is an error;
// such content is a request in the older format, which carries no information.
Result<UpdateSignal> parse_update_signal(std::string_view text);

}  // namespace nestora
