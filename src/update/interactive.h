// The update the user asks for from the tray: the in-place path first, then the full
// installer with the user's consent, talking to the user through dialogs.
#pragma once

#include "app/app.h"
#include "update/flow_steps.h"

namespace nestora {

struct InteractiveUpdateOptions {
  InPlaceStep inplace;  // the in-place replacement when empty
};

// Runs on its own task and blocks it while the question is open and while the installer
// downloads. After a successful install it orders the restart of the shell.
void run_interactive_update(const App& app, const InteractiveUpdateOptions& options = {});

}  // namespace nestora
