// nestora-desktop: the tray companion of ZAV Nestora.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/config.h"
#include "core/log.h"
#include "platform/desktop_factory.h"
#include "platform/http.h"
#include "platform/os.h"
#include "shell/entry.h"

namespace {

// --console: the tray on the console (menu and dialogs as text), display or not.
bool console_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--console") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nestora;
  const bool console = console_requested(argc, argv);
  if (console) platform::use_parent_console();
  // Before any thread exists, so every thread shares the signal set-up.
  platform::prepare_interrupts();
  http::global_init();

  Config config = Config::product();
  Paths paths{platform::user_profile_folder()};
  auto choice = platform::make_desktop(config, console);
  int code = run_shell(std::move(choice.desktop), config, paths, choice.fallback_reason);

  // Detached task threads may still hold the logger or the App; end without running
  // destructors under them. The final flush is bounded: a log device or a console that
  // stopped answering loses its last lines rather than keeping the process alive. stdout is
  // left alone for the same reason; everything written there is flushed as it is written.
  logging::shutdown();
  std::fflush(stderr);
  std::_Exit(code);
}
