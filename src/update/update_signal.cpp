/*
 * Reads an update request from strict JSON in either of two shapes, a five-element array or an
 * object, and fills the same UpdateSignal from both. The first part that does not fit ends the
 * parse with an error, which the signal watcher takes as a request for the interactive flow.
 */
#include "update/update_signal.h"

#include <utility>

#include "core/json_strict.h"

namespace nestora {

Result<UpdateSignal> parse_update_signal(std::string_view text) {
  NESTORA_TRY(doc, json::Document::parse(text));
  const auto& value = doc->value();

  if (value.is_array()) {
    if (value.size() != 5) return Error{"invalid length " + std::to_string(value.size()) + ", expected 5 elements"};
    UpdateSignal s;
    // The order here is the order in the array: element 0 goes to channel_id, element 3 to
    // bot_token.
    std::string* required[] = {&s.channel_id, &s.workspace_id, &s.worker_url, &s.bot_token};
    for (std::size_t i = 0; i < 4; ++i) {
      NESTORA_TRY(v, json::as_string(value[i]));
      *required[i] = std::move(v).value();
    }
    if (!value[4].is_null()) {
      NESTORA_TRY(v, json::as_string(value[4]));
      s.requested_at = std::move(v).value();
    }
    return s;
  }

  NESTORA_TRY(root, doc->root());
  UpdateSignal s;
  for (auto [name, out] : {std::pair{"channel_id", &s.channel_id}, std::pair{"workspace_id", &s.workspace_id},
                           std::pair{"worker_url", &s.worker_url}, std::pair{"bot_token", &s.bot_token}}) {
    NESTORA_TRY(v, root->string(name));
    *out = std::move(v).value();
  }
  NESTORA_TRY(at, root->optional_string("requested_at"));
  s.requested_at = std::move(at).value();
  return s;
}

}  // namespace nestora
