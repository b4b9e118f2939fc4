// The installer-based self-updater: reads the release manifest's top-level `version` and
// `platforms` (the installer per platform), offers a release newer than this build, and
// downloads, verifies and installs it. The install step itself is the OS's (platform/install.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/self_updater.h"
#include "core/config.h"
#include "core/result.h"
#include "platform/install.h"
#include "update/manifest.h"

namespace nestora {

// The layout that the install rules produce and that every Linux release archive holds.
platform::InstallLayout install_layout(const Config& config);

// The offer for `platform_key` when the manifest's version is newer than `own_version`;
// nothing when it is not. Errors: the JSON reader's text, an unparsable version, no entry
// for the platform key.
Result<std::optional<UpdateOffer>> read_release_offer(std::string_view body, const std::string& platform_key,
                                                      const std::string& own_version);

struct SelfUpdaterOptions {
  std::string manifest_url;
  std::string public_key;  // base64 of the minisign public key file
  std::string own_version;
  std::string platform_key;
  // The bounds of the manifest read and of the installer download (their stop tokens are the
  // calls' own). None by default.
  TransferBounds manifest_bounds;
  TransferBounds download_bounds;
  // Where installers are downloaded to; created for this user only on first use.
  std::filesystem::path download_dir;
  // The install step: gets the verified installer; success means the new release is in place.
  std::function<Result<void>(const std::filesystem::path& installer)> install;
};

// The manifest address, key, version and bounds of `config` (the installer's size cap
// included); no folder, no install step.
SelfUpdaterOptions self_updater_options(const Config& config);

class InstallerSelfUpdater final : public SelfUpdater {
 public:
  explicit InstallerSelfUpdater(SelfUpdaterOptions options) : options_(std::move(options)) {}

  // Errors: "manifest fetch: GET {url}: …" (no answer, or a status other than 2xx),
  // "manifest parse: …" (not a manifest, a version that is not semantic, no installer for
  // this platform).
  Result<std::optional<UpdateOffer>> check(std::stop_token stop) override;
  // Errors: "installer download: …", "installer verify: …", "installer start: …". The
  // downloaded file is removed whatever happens.
  Result<void> download_and_install(const UpdateOffer& offer, DownloadCallbacks callbacks,
                                    std::stop_token stop) override;

 private:
  SelfUpdaterOptions options_;
};

// Start-up: gives `app` the self-updater when this run is an installation it may replace,
// else the reason why not.
void install_self_updater(const App& app);

// Once this start is up (supervisor started, tray built): removes what the last update kept
// of the previous release, which until then is the way back.
void remove_previous_release(const App& app);

}  // namespace nestora
