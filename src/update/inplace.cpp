#include "update/inplace.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/local_service.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/http.h"
#include "platform/install.h"
#include "platform/target.h"
#include "supervisor/locate.h"
#include "supervisor/supervisor.h"
#include "update/atomic_replace.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;

std::mutex& run_mutex() {
  static std::mutex mu;
  return mu;
}

InPlaceOutcome not_applicable(std::string reason) { return {InPlaceOutcome::NotApplicable{std::move(reason)}}; }
InPlaceOutcome failed(std::string error) { return {InPlaceOutcome::Failed{std::move(error)}}; }

// Starts the supervisor from whatever executable is in place. Used after a run stopped it
// and could not put a new one there, so the services do not stay down.
void restart_supervisor(const App& app) {
  if (auto r = spawn_supervisor(app); !r) {
    logging::error("failed to restart old supervisor after atomic_replace failure",
                   {logging::debug_field("spawn_err", r.error_text())});
  }
}

Result<void> stop_all_services(const App& app, const TransferBounds& bounds) {
  http::Request request;
  request.method = "POST";
  request.url = app.config().control_url + app.config().stop_all_path;
  apply_bounds(request, bounds);
  auto sent = send_local(app, request);
  if (!sent) return Error{"POST " + request.url + ": " + sent.error_text()};
  if (!sent->success()) return Error{"POST " + request.url + ": HTTP " + http::status_text(sent->status)};
  return ok();
}

InPlaceOutcome run_locked(const App& app, const InPlaceOptions& options) {
  const Config& cfg = app.config();
  const auto stop = app.runtime().stop_token();
  auto manifest = fetch_inplace_manifest(cfg.release_manifest_url, manifest_bounds(cfg, stop));
  if (!manifest) return not_applicable(manifest.error_text());
  // Byte for byte: any other text, an older release included, counts as a new release.
  if (manifest->version == cfg.version) return {InPlaceOutcome::AlreadyLatest{cfg.version}};
  if (manifest->desktop_changed) {
    return not_applicable("desktop binary changed — " + platform::installer_path_name() +
                          " path will refresh the tray UI");
  }
  if (!manifest->supervisor) return not_applicable("manifest missing supervisor block");
  const std::string key = platform::platform_key();
  auto found = manifest->supervisor->platforms.find(key);
  if (found == manifest->supervisor->platforms.end()) return not_applicable("no supervisor entry for target " + key);
  const ManifestEntry& entry = found->second;

  // Where the new build goes is settled before anything is fetched or stopped: a file that
  // a package manager owns is its to replace.
  auto target = options.replace_target ? options.replace_target(app) : supervisor_replace_target(app);
  if (!target) return failed("resolve binary path: " + target.error_text());
  if (platform::managed_by_package_manager(*target)) return not_applicable(std::string(platform::kSystemInstallText));

  logging::info("downloading supervisor binary",
                {logging::field("version", manifest->version), logging::field("url", entry.url)});
  http::Request download;
  download.url = entry.url;
  // One buffer the size of the artifact, rather than one that doubles as it fills.
  download.reserve_body = true;
  auto got = fetch_whole(std::move(download), download_bounds(cfg, cfg.supervisor_max_bytes, stop));
  if (!got.response) return failed((got.answer_started ? "download stream: " : "download request: ") + got.error);
  // The status is not looked at: an error page fails the signature check like any other
  // wrong bytes.
  std::string bytes = std::move(got.response->body);
  got.response.reset();

  if (auto v = verify_artifact({.bytes = bytes, .signature = entry.signature, .public_key = cfg.update_pubkey}); !v) {
    return failed("signature verify: " + v.error_text());
  }
  logging::info("supervisor binary signature OK");

  // Written beside the target while the services still run: a folder this user may not
  // write, or a full disk, must not cost an outage. Only the rename waits for the stop.
  auto temp = write_replacement(*target, bytes);
  // Not needed any more; the supervisor should not start while the artifact is still held.
  std::string().swap(bytes);
  if (!temp) return failed("file replace: " + temp.error_text());
  struct DropTemp {
    fs::path file;
    bool keep = false;
    ~DropTemp() {
      std::error_code ec;
      if (!keep) fs::remove(file, ec);
    }
  } drop_temp{*temp};

  TransferBounds stop_all_bounds;
  stop_all_bounds.connect_timeout = cfg.update_connect_timeout;
  stop_all_bounds.stall_timeout = cfg.update_stall_timeout;
  stop_all_bounds.stop = stop;
  if (auto s = stop_all_services(app, stop_all_bounds); !s) return failed("stop-all: " + s.error_text());
  logging::info("all supervised services stopped");

  try {
    app.runtime().run_blocking([app] { shutdown_supervisor(app); });
  } catch (const std::exception& e) {
    restart_supervisor(app);
    return failed(std::string("supervisor shutdown join: ") + e.what());
  } catch (...) {
    restart_supervisor(app);
    return failed("supervisor shutdown join: unknown error");
  }
  logging::info("supervisor process exited — binary lock released");

  logging::info("atomic-replacing supervisor binary", {logging::debug_field("bin_path", path_to_utf8(*target))});
  // A refused rename keeps the complete temporary file, as a whole atomic_replace would.
  drop_temp.keep = true;
  auto replaced = put_replacement_in_place(*temp, *target);
  if (!replaced) {
    // The old executable is still in place: only the final rename touches the target.
    restart_supervisor(app);
    return failed("file replace: " + replaced.error_text());
  }
  if (auto s = spawn_supervisor(app); !s) return failed("spawn new supervisor: " + s.error_text());
  logging::info("new supervisor spawned with updated binary");
  return {InPlaceOutcome::Updated{cfg.version, manifest->version}};
}

}  // namespace

std::string describe(const InPlaceOutcome& outcome) {
  struct Visitor {
    std::string operator()(const InPlaceOutcome::Updated& u) const { return "Updated " + u.from + " → " + u.to; }
    std::string operator()(const InPlaceOutcome::AlreadyLatest& a) const { return "AlreadyLatest " + a.version; }
    std::string operator()(const InPlaceOutcome::Failed& f) const { return "Failed: " + f.error; }
    std::string operator()(const InPlaceOutcome::NotApplicable& n) const { return "NotApplicable: " + n.reason; }
  };
  return std::visit(Visitor{}, outcome.value);
}

InPlaceOutcome run_inplace_update(App app, const InPlaceOptions& options) {
  std::lock_guard lock(run_mutex());
  return run_locked(app, options);
}

}  // namespace nestora
