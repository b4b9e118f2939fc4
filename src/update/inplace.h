// Bringing a new supervisor build into service without reinstalling the shell: manifest,
// download, signature check, stop the services and the supervisor, swap the executable,
// start the supervisor again. The tray keeps running throughout.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "app/app.h"
#include "core/result.h"

namespace nestora {

struct InPlaceOutcome {
  // The new executable is in place and a supervisor was started from it.
  struct Updated {
    std::string from;  // the shell's own version
    std::string to;    // the manifest's version
  };
  // The manifest names the shell's own version; nothing was done.
  struct AlreadyLatest {
    std::string version;
  };
  // A step after the manifest checks went wrong; the text starts with the step.
  struct Failed {
    std::string error;
  };
  // The manifest rules an in-place update out, or could not be read; nothing was done.
  struct NotApplicable {
    std::string reason;
  };
  std::variant<Updated, AlreadyLatest, Failed, NotApplicable> value;
};

// "Updated 0.0.72 → 0.0.73", "AlreadyLatest 0.0.72", "Failed: …", "NotApplicable: …".
std::string describe(const InPlaceOutcome& outcome);

// Lets a test keep the executable it replaces out of the build's own folder, where a real
// supervisor may sit beside the test program.
struct InPlaceOptions {
  std::function<Result<std::filesystem::path>(const App&)> replace_target;  // the usual lookup when empty
};

// Runs on the caller's task and blocks it until done. Runs in one process are serialised: a
// second run waits for the first to finish, since both would stop the same services and
// write the same temporary file. Never ends the process, never shows a dialog.
InPlaceOutcome run_inplace_update(App app, const InPlaceOptions& options = {});

}  // namespace nestora
