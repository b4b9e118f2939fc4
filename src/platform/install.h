// The install step of the installer-based self-updater, one file per OS, and the questions
// it needs answered first: is this run an installation that it may replace, and where do
// downloaded installers go. The portable updater in update/ decides what a release holds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nestora::platform {

// What a self-updating installation looks like, relative to its root folder.
struct InstallLayout {
  // A file at the root, written by the install rules; it marks the folder as ours to swap.
  std::string marker;
  // The shell's executable, relative to the root: the root is the folder above its folder
  // (Linux, bin/), or its own folder when it lies at the root (Windows).
  std::filesystem::path shell;
  // Files every release must bring, each an executable regular file.
  std::vector<std::filesystem::path> executables;
  // The only names allowed at the root. A folder that holds anything else is shared with
  // other programs (a prefix such as /usr/local) and is never swapped as a whole.
  std::vector<std::string> top_level;
};

// The root of the installation that `exe` runs from, when this user may replace it. The
// error is a display text saying why this run cannot update itself.
Result<std::filesystem::path> locate_installation(const std::filesystem::path& exe, const InstallLayout& layout);

// The folder for downloaded installers, created when missing, readable by this user only.
Result<std::filesystem::path> installer_download_folder();
// Creates `dir` (and missing parents) and restricts it to this user.
Result<void> create_private_folder(const std::filesystem::path& dir);

// What both update paths say when a package manager owns the installation.
inline constexpr std::string_view kSystemInstallText = "installed by the system package manager; update it there";

// Whether `file` belongs to a package manager, which would then find it changed behind its
// back: it lies in a system folder (/usr, /bin, /sbin, /lib…), or dpkg's database lists it.
// `system_root` is the folder those names are taken under ("/" but in tests). Never on
// Windows, where an installation is the installer's folder and carries the marker.
bool managed_by_package_manager(const std::filesystem::path& file, const std::filesystem::path& system_root = "/");

// Replaces the installation at `root` with the release in `installer`.
// Linux: `installer` is a .tar.gz of the root's contents. It is unpacked beside `root` with
// every write checked, and checked whole before the swap: each file as the archive holds
// it, the programs built for this machine, and the shell answering `--version`. On success
// the new release is in place and the previous one is kept beside it until
// `remove_previous_installation`; on failure `root` is untouched. Errors name the failed
// step ("unpack: …", "check: …", "swap: …"). `before_exit` is not used.
// Windows: `installer` is the release's installer program, downloaded into
// `installer_download_folder`. It is started on its own, silently, to install into `root`
// and start the new shell; then `before_exit` runs and this process ends (exit code 0), so
// that the installer can replace its files: on success the call does not return. Errors are
// those of starting it ("rename …", "CreateProcessW …").
Result<void> install_release(const std::filesystem::path& root, const std::filesystem::path& installer,
                             const InstallLayout& layout, const std::function<void()>& before_exit = {});

// Removes the installers that earlier updates downloaded into `download_dir` and left behind
// (their process ended while they ran); one still running or held open stays. Returns what
// it removed.
std::vector<std::filesystem::path> remove_stale_installers(const std::filesystem::path& download_dir);

// What an install keeps beside `root`: the previous release, and the staging folder it builds.
std::filesystem::path previous_installation(const std::filesystem::path& root);
std::filesystem::path staging_installation(const std::filesystem::path& root);

// The file the install step puts into the folders it makes beside an installation (staging,
// previous). A folder of those names without it is someone else's and is never removed.
inline constexpr std::string_view kLeftoverMarker = ".nestora-update-leftover";

// Removes the previous release and any staging folder left beside `root`, each only when it
// carries kLeftoverMarker; returns what it removed. Errors are the OS's text.
Result<std::vector<std::filesystem::path>> remove_previous_installation(const std::filesystem::path& root);

// For a restart that failed after `install_release` swapped a release in during this run:
// puts the previous release back at its root and removes the new one. Returns whether there
// was one to put back. Errors are the OS's text and leave both where they were.
Result<bool> restore_previous_installation();

}  // namespace nestora::platform
