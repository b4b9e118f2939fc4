// The installer-based self-updater: finds a newer release of the whole application, downloads
// its installer, verifies it and hands over to it. The update flows see only this interface;
// the implementation (update/installer_self_updater.h) and its install step per OS live elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"

namespace nestora {

// A newer release offered by the release manifest for this build's platform.
struct UpdateOffer {
  std::string version;
  std::string url;        // the installer's address
  std::string signature;  // base64 of a minisign signature file
};

struct DownloadCallbacks {
  // For every received chunk: its length and the announced total length, when there is one.
  std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)> on_chunk;
  // Once, when the whole installer has arrived (before it is verified and installed).
  std::function<void()> on_complete;
};

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // The newer release, or nothing when this build is current. Errors are display texts.
  virtual Result<std::optional<UpdateOffer>> check(std::stop_token stop) = 0;
  // Downloads, verifies and installs `offer`. Success means the new version is in place and
  // the caller restarts; where the install step hands over to an installer process it ends
  // this process itself and never returns.
  virtual Result<void> download_and_install(const UpdateOffer& offer, DownloadCallbacks callbacks,
                                            std::stop_token stop) = 0;
};

}  // namespace nestora
