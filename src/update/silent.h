// The update asked for by a current-format request file: no dialogs, every step reported as
// a chat message in the channel named by the request.
#pragma once

#include "app/app.h"
#include "update/flow_steps.h"
#include "update/update_signal.h"

namespace nestora {

struct SilentUpdateOptions {
  InPlaceStep inplace;  // the in-place replacement when empty
};

// Runs on its own task. Before the installer download it leaves the post-restart marker,
// so that the restarted shell can announce the new version; it removes the marker again
// when the download or the install fails.
void run_silent_update(const App& app, const UpdateSignal& signal, const SilentUpdateOptions& options = {});

}  // namespace nestora
