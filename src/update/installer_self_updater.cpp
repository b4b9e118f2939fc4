#include "update/installer_self_updater.h"

#include <atomic>
#include <fstream>
#include <utility>

#include "core/json_strict.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/desktop.h"
#include "platform/file_replace.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/target.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace nestora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallMarker = ".nestora-install";

// Two downloads in one process (two flows started close together) must not share a file.
std::atomic<unsigned> download_counter{0};

struct RemoveOnExit {
  fs::path file;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};

}  // namespace

platform::InstallLayout install_layout(const Config& config) {
  const std::string shell = config.package_name + platform::executable_suffix();
  const std::string supervisor = config.supervisor_base_name + platform::executable_suffix();
  platform::InstallLayout layout;
  layout.marker = std::string(kInstallMarker);
#ifdef _WIN32
  // The installer's folder: the shell and the supervisor side by side, the marker with them.
  layout.shell = shell;
  layout.executables = {layout.shell, supervisor};
#else
  layout.shell = fs::path("bin") / shell;
  layout.executables = {layout.shell, fs::path("bin") / supervisor};
  layout.top_level = {"bin", "share", std::string(kInstallMarker)};
#endif
  return layout;
}

Result<std::optional<UpdateOffer>> read_release_offer(std::string_view body, const std::string& platform_key,
                                                      const std::string& own_version) {
  NESTORA_TRY(doc, json::Document::parse(body));
  NESTORA_TRY(root, doc->root());
  NESTORA_TRY(version, root->string("version"));
  NESTORA_TRY(platforms, root->object("platforms"));
  NESTORA_TRY(members, platforms->object_members());

  // Every entry is read, as the in-place reader reads the supervisor's; a later duplicate
  // key wins there too.
  std::optional<UpdateOffer> entry;
  for (auto& [key, value] : *members) {
    NESTORA_TRY(url, value.string("url"));
    NESTORA_TRY(signature, value.string("signature"));
    if (key == platform_key) entry = UpdateOffer{*version, std::move(url).value(), std::move(signature).value()};
  }

  auto theirs = parse_semver(*version);
  if (!theirs) return Error{"version: " + theirs.error_text()};
  auto ours = parse_semver(own_version);
  if (!ours) return Error{"own version: " + ours.error_text()};
  if (!entry) return Error{"no installer for platform " + platform_key};
  if (compare_semver(*theirs, *ours) <= 0) return std::optional<UpdateOffer>{};
  return entry;
}

SelfUpdaterOptions self_updater_options(const Config& config) {
  SelfUpdaterOptions o;
  o.manifest_url = config.release_manifest_url;
  o.public_key = config.update_pubkey;
  o.own_version = config.version;
  o.platform_key = platform::platform_key();
  o.manifest_bounds = manifest_bounds(config);
  o.download_bounds = download_bounds(config, config.installer_max_bytes);
  return o;
}

Result<std::optional<UpdateOffer>> InstallerSelfUpdater::check(std::stop_token stop) {
  http::Request request;
  request.url = options_.manifest_url;
  TransferBounds bounds = options_.manifest_bounds;
  bounds.stop = std::move(stop);
  auto got = fetch_whole(std::move(request), bounds);
  const std::string call = "GET " + options_.manifest_url + ": ";
  if (!got.response) return Error{"manifest fetch: " + call + got.error};
  if (!got.response->success()) return Error{"manifest fetch: " + call + http::status_text(got.response->status)};
  auto offer = read_release_offer(got.response->body, options_.platform_key, options_.own_version);
  if (!offer) return wrap("manifest parse", offer.error());
  return offer;
}

Result<void> InstallerSelfUpdater::download_and_install(const UpdateOffer& offer, DownloadCallbacks callbacks,
                                                        std::stop_token stop) {
  if (auto d = platform::create_private_folder(options_.download_dir); !d) return wrap("installer download", d.error());
  const fs::path file = options_.download_dir / ("installer-" + std::to_string(platform::current_process_id()) + "-" +
                                                 std::to_string(++download_counter) + ".download");
  RemoveOnExit remove{file};

  // Decoded first: a signature that cannot be read is not worth a download.
  auto verifier = ArtifactVerifier::begin(offer.signature, options_.public_key);
  if (!verifier) return wrap("installer verify", verifier.error());

  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Error{"installer download: cannot create " + path_to_utf8(file)};
    http::Request request;
    request.url = offer.url;
    TransferBounds bounds = options_.download_bounds;
    bounds.stop = std::move(stop);
    apply_bounds(request, bounds);
    bool write_failed = false;
    // The bytes are hashed as they are written, so the file is read only once, by the
    // install step, and what it reads is what was hashed: the folder is this user's alone.
    request.on_body_chunk = [&](const http::BodyChunk& chunk) {
      // An error page is read off and dropped; the status decides below.
      if (chunk.status < 200 || chunk.status > 299) return true;
      out.write(chunk.bytes.data(), static_cast<std::streamsize>(chunk.bytes.size()));
      if (!out) {
        write_failed = true;
        return false;
      }
      verifier->update(chunk.bytes);
      if (callbacks.on_chunk) callbacks.on_chunk(chunk.bytes.size(), chunk.content_length);
      return true;
    };
    const std::string call = "GET " + offer.url + ": ";
    auto got = http::send(request);
    if (write_failed) return Error{"installer download: write " + path_to_utf8(file) + " failed"};
    if (!got) return Error{"installer download: " + call + got.error_text()};
    if (!got->success()) return Error{"installer download: " + call + http::status_text(got->status)};
    out.close();
    if (!out) return Error{"installer download: write " + path_to_utf8(file) + " failed"};
  }
  if (callbacks.on_complete) callbacks.on_complete();

  if (auto v = verifier->finish(); !v) return wrap("installer verify", v.error());
  if (!options_.install) return Error{"installer start: no install step on this platform"};
  if (auto i = options_.install(file); !i) return wrap("installer start", i.error());
  return ok();
}

void install_self_updater(const App& app) {
  const Config& config = app.config();
  auto exe = platform::current_exe();
  if (!exe) {
    app.set_self_updater_unavailable("cannot tell where this program runs from: " + exe.error_text());
    return;
  }
  const auto layout = install_layout(config);
  auto root = platform::locate_installation(*exe, layout);
  if (!root) {
    app.set_self_updater_unavailable(root.error_text());
    return;
  }
  auto folder = platform::installer_download_folder();
  if (!folder) {
    app.set_self_updater_unavailable("no folder for downloads: " + folder.error_text());
    return;
  }
  auto options = self_updater_options(config);
  options.download_dir = *folder;
  // Where the install step ends the process itself, the tray icon and the windows go first;
  // the supervisor is left to the job that ends with us. The desktop lives as long as the
  // App that holds this updater (a copy of the App here would keep both alive for good).
  options.install = [root = *root, layout, desktop = &app.desktop()](const fs::path& installer) {
    return platform::install_release(root, installer, layout, [desktop] { desktop->release_for_exit(); });
  };
  app.set_self_updater(std::make_shared<InstallerSelfUpdater>(std::move(options)));

  // Installers of earlier updates that this process's predecessor started and could not
  // remove while they ran.
  for (const auto& p : platform::remove_stale_installers(*folder)) {
    logging::info("removed a downloaded installer", {logging::field("path", p)});
  }
}

void remove_previous_release(const App& app) {
  auto exe = platform::current_exe();
  if (!exe) return;
  auto root = platform::locate_installation(*exe, install_layout(app.config()));
  if (!root) return;
  // This release has started properly: the previous one is no longer needed to go back to.
  auto removed = platform::remove_previous_installation(*root);
  if (!removed) {
    logging::warn("could not remove the previous installation", {logging::field("err", removed.error_text())});
  } else {
    for (const auto& p : *removed) logging::info("removed the previous installation", {logging::field("path", p)});
  }
}

}  // namespace nestora
