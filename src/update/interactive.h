// The update the user asks for from the tray: the in-place path first, then the full
// installer with the user's consent, talking to the user through dialogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "update/flow_steps.h"

namespace nestora {

struct InteractiveUpdateOptions {
  InPlaceStep inplace;  // the in-place replacement when empty
};

// Runs on its own task and blocks it while the question is open and while the installer
// downloads. After a successful install it orders the restart of the shell.
void run_interactive_update(const App& app, const InteractiveUpdateOptions& options = {});

// How much of the installer has arrived, for the tray's tooltip: "3.1 of 8.2 MB (38%)" with an
// announced total, "3.1 MB so far" without one. Decimal units (B, kB, MB, GB), one decimal
// place above bytes, the unit chosen by the larger of the two numbers.
std::string download_amount_text(std::uint64_t received, std::optional<std::uint64_t> total);
// The same for a whole download: "8.2 MB".
std::string downloaded_size_text(std::uint64_t size);

}  // namespace nestora
