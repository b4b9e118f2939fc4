#include "update/failed_update.h"

#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/small_file.h"
#include "update/small_file.h"

namespace nestora {
namespace fs = std::filesystem;

namespace {

// The installer writes one sentence; anything much longer is not its report.
constexpr std::size_t kMaxReasonBytes = 1000;

// The reason is shown after "Update failed: " and inside the chat's message, so it reads as
// one clause: no surrounding white space, no full stop of its own.
std::string as_clause(std::string_view bytes) {
  std::string text = text::lossy_utf8(bytes);
  std::string_view t = text::trim(text);
  if (t.ends_with('.')) t = text::trim_end(t.substr(0, t.size() - 1));
  if (t.size() > kMaxReasonBytes) t = t.substr(0, text::valid_utf8_prefix(t.substr(0, kMaxReasonBytes)));
  return std::string(t);
}

}  // namespace

std::optional<fs::path> failed_update_report_path(const App& app) {
  auto dir = app.paths().data_dir();
  if (!dir) return std::nullopt;
  return *dir / app.config().failed_update_report_file;
}

std::optional<std::string> take_failed_update_report(const App& app) {
  const auto path = failed_update_report_path(app);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return std::nullopt;  // the usual start

  std::string reason;
  if (auto bytes = platform::read_small_file(*path, kSmallFileMaxBytes); !bytes) {
    reason = "the installer's report could not be read: " + bytes.error_text();
  } else {
    reason = as_clause(*bytes);
    if (reason.empty()) reason = "the installer gave no reason";
  }
  logging::error("update install failed", {logging::debug_field("err", reason)});
  // Left in place, it would be told again at every start.
  if (auto removed = remove_file(*path); !removed) {
    logging::warn("could not remove the installer's report",
                  {logging::field("path", *path), logging::field("err", removed.error_text())});
  }
  return reason;
}

void show_failed_update(const App& app, const std::string& reason) {
  app.desktop().show_notice({app.config().product_name, "Update failed: " + reason, platform::DialogKind::Error});
}

}  // namespace nestora
