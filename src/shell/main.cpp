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
// --version: prints the name and version and ends; the self-updater asks a new release this
// before it swaps it in, to know that it starts on this machine.
bool option_given(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nestora;
  Config config = Config::product();
#ifdef NESTORA_TEST_VERSION
  // The update tests' newer release: this same program, built once more under a higher version.
  config.version = NESTORA_TEST_VERSION;
#endif
  if (option_given(argc, argv, "--version")) {
    std::printf("%s %s\n", config.package_name.c_str(), config.version.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const bool console = option_given(argc, argv, "--console");
  if (console) platform::use_parent_console();
  // Before any thread exists, so every thread shares the signal set-up.
  platform::prepare_interrupts();
  http::global_init();
#ifdef NESTORA_TEST_RELEASE_HOST_FROM_ENV
  // Test builds only: the update tests serve their release host on a port found at run time.
  if (const char* url = std::getenv("NESTORA_TEST_RELEASE_MANIFEST_URL"); url != nullptr && *url != '\0') {
    config.release_manifest_url = url;
  }
#endif
  // Before anything else that an installer could trip over: it waits for this to end.
  if (auto held = platform::hold_running_mutex(config.running_mutex); !held) {
    std::fprintf(stderr, "cannot tell installers that this program runs: %s\n", held.error_text().c_str());
  }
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
