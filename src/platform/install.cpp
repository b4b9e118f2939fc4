// The parts of the install step that are the same on every OS: the names kept beside an
// installation, and clearing them away.
#include <system_error>

#include "platform/install.h"

#include "core/utf8_path.h"

namespace nestora::platform {
namespace fs = std::filesystem;

// Appends to the last name rather than adding a path part: `/opt/app` gives `/opt/app.previous`.
// The root must not end in a slash, or the result would lie inside it; `install_release` on Linux
// strips one first.
fs::path previous_installation(const fs::path& root) {
  fs::path p = root;
  p += ".previous";
  return p;
}

// May also hold the old release, when the rename after the Linux swap failed.
fs::path staging_installation(const fs::path& root) {
  fs::path p = root;
  p += ".staging";
  return p;
}

Result<std::vector<fs::path>> remove_previous_installation(const fs::path& root) {
  std::vector<fs::path> removed;
  for (const auto& p : {previous_installation(root), staging_installation(root)}) {
    std::error_code ec;
    // Only a real folder that the install step marked: a user's own "<folder>.previous", or a
    // link to somewhere else, is not ours to delete.
    if (!fs::is_directory(fs::symlink_status(p, ec))) continue;
    if (!fs::is_regular_file(fs::symlink_status(p / kLeftoverMarker, ec))) continue;
    fs::remove_all(p, ec);
    if (ec) return Error{path_to_utf8(p) + ": " + ec.message()};
    removed.push_back(p);
  }
  return removed;
}

// A folder that cannot be opened yields an empty list, and a file that cannot be removed is just
// not listed.
std::vector<fs::path> remove_stale_installers(const fs::path& download_dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(download_dir, ec)) {
    const fs::path& p = entry.path();
    const std::wstring name = p.filename().wstring();
    const std::wstring ext = p.extension().wstring();
    if (!name.starts_with(L"installer-") || (ext != L".download" && ext != L".exe")) continue;
    std::error_code gone;
    if (fs::remove(p, gone) && !gone) removed.push_back(p);
  }
  return removed;
}

}  // namespace nestora::platform
