// Where the shell keeps its files: everything hangs off the user's profile folder.
#pragma once

#include <filesystem>
#include <optional>

namespace nestora {

struct Paths {
  // The user's profile folder; empty when it cannot be determined.
  std::optional<std::filesystem::path> profile;

  // ~/.zav/data/nestora
  std::optional<std::filesystem::path> nestora_dir() const {
    if (!profile) return std::nullopt;
    return *profile / ".zav" / "data" / "nestora";
  }
  // ~/.zav/data/nestora/desktop — logs, the update signal file, the post-restart marker.
  std::optional<std::filesystem::path> data_dir() const {
    auto base = nestora_dir();
    if (!base) return std::nullopt;
    return *base / "desktop";
  }
};

}  // namespace nestora
