// The tray's version item: the shell's version alone, or both versions when the local
// services run another one.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "app/app.h"

namespace nestora {

// "Version 0.0.72" when the services' version is absent, equal, or "dev";
// else "Tray 0.0.72 · Services 0.0.73".
std::string version_label(const std::string& shell_version, const std::optional<std::string>& services_version);

// Background task: asks the control plane every 30 s (3 s the first time) and relabels the
// item when the label changes.
void version_label_poller(const App& app, std::stop_token stop);

// Tray-icon event: relabels the item from the services-version file. Silent.
void refresh_version_label(const App& app);

}  // namespace nestora
