#include "update/post_restart_marker.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_strict.h"

namespace nestora {

std::optional<std::filesystem::path> post_restart_marker_path(const App& app) {
  auto dir = app.paths().data_dir();
  if (!dir) return std::nullopt;
  return *dir / app.config().post_restart_marker_file;
}

std::string serialize_post_restart_marker(const PostRestartMarker& marker) {
  nlohmann::ordered_json j;
  j["channel_id"] = marker.channel_id;
  j["worker_url"] = marker.worker_url;
  j["bot_token"] = marker.bot_token;
  j["version"] = marker.version;
  // The values come from a file read as UTF-8 and from the self-updater; should one still
  // hold a stray byte, the marker is written with a replacement character rather than lost.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PostRestartMarker> parse_post_restart_marker(std::string_view text) {
  NESTORA_TRY(doc, json::Document::parse(text));
  PostRestartMarker m;
  std::pair<const char*, std::string*> members[] = {{"channel_id", &m.channel_id},
                                                    {"worker_url", &m.worker_url},
                                                    {"bot_token", &m.bot_token},
                                                    {"version", &m.version}};

  const auto& value = doc->value();
  if (value.is_array()) {
    if (value.size() != 4) return Error{"invalid length " + std::to_string(value.size()) + ", expected 4 elements"};
    for (std::size_t i = 0; i < 4; ++i) {
      NESTORA_TRY(v, json::as_string(value[i]));
      *members[i].second = std::move(v).value();
    }
    return m;
  }
  NESTORA_TRY(root, doc->root());
  for (auto& [name, out] : members) {
    NESTORA_TRY(v, root->string(name));
    *out = std::move(v).value();
  }
  return m;
}

}  // namespace nestora
