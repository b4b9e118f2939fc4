// The record the silent update leaves before the installer takes over, so that the shell
// started by the installer can announce the finished update in the requesting channel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"

namespace nestora {

struct PostRestartMarker {
  std::string channel_id;
  std::string worker_url;
  std::string bot_token;  // secret: the file is private to the user, the value never logged
  std::string version;    // the release being installed
};

// ~/.zav/data/nestora/desktop/update-completed-pending; nothing when the profile folder is
// unknown.
std::optional<std::filesystem::path> post_restart_marker_path(const App& app);

// One compact JSON object, members in declaration order, no trailing line break.
std::string serialize_post_restart_marker(const PostRestartMarker& marker);

// A JSON object with the four string members (any order, unknown members ignored), or an
// array of exactly four strings in declaration order. A repeated member, a wrong type or
// trailing text is an error.
Result<PostRestartMarker> parse_post_restart_marker(std::string_view text);

}  // namespace nestora
