// An update whose installer could not replace this installation: the installer starts the
// shell that is installed again (the old one) and leaves its reason in the data folder, since
// the shell that asked for the update has ended and nobody else would tell the user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/app.h"

namespace nestora {

// ~/.zav/data/nestora/desktop/update-failed; nothing when the profile folder is unknown.
std::optional<std::filesystem::path> failed_update_report_path(const App& app);

// Reads the installer's report and removes it. Nothing when there is none; else the reason
// as one clause (white space and a closing full stop trimmed, at most 1,000 bytes; a report
// that cannot be read still counts, with a reason saying so), logged as ERROR
// "update install failed" with the reason in `err`.
std::optional<std::string> take_failed_update_report(const App& app);

// Tells the user, without waiting: "Update failed: {reason}" (the dialog of a failed install).
void show_failed_update(const App& app, const std::string& reason);

}  // namespace nestora
