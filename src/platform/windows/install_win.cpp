// The installer-based self-update on Windows. Its install step (running the release's
// installer) comes with the Windows installer; until then this build says plainly that it
// cannot replace its installation, and the downloads folder is kept private like the rest
// of the user's data.
#include <windows.h>

#include <system_error>

#include "platform/install.h"
#include "platform/os.h"

namespace nestora::platform {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNoInstaller = "this Windows build cannot replace its installation yet";
}

Result<fs::path> locate_installation(const fs::path&, const InstallLayout&) { return Error{std::string(kNoInstaller)}; }

Result<void> create_private_folder(const fs::path& dir) { return create_private_directories(dir); }

Result<fs::path> installer_download_folder() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH + 1);
  fs::path base;
  if (n > 0 && n <= MAX_PATH) {
    base = fs::path(std::wstring(buf, n));
  } else if (auto home = user_profile_folder()) {
    base = *home / "AppData" / "Local";
  } else {
    return Error{"no cache folder: neither LOCALAPPDATA nor the profile folder is known"};
  }
  fs::path dir = base / "nestora" / "installers";
  NESTORA_TRY_VOID(create_private_folder(dir));
  return dir;
}

Result<void> install_release(const fs::path&, const fs::path&, const InstallLayout&) {
  return Error{std::string(kNoInstaller)};
}

}  // namespace nestora::platform
