// nestora-desktop: the tray companion of ZAV Nestora.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/config.h"
#include "core/log.h"
#include "platform/console.h"
#include "platform/desktop_factory.h"
#include "platform/http.h"
#include "platform/os.h"
#include "platform/running_mutex.h"
#include "shell/entry.h"

namespace {

constexpr const char* kUsage =
    "usage: nestora-desktop [--console]\n"
    "       nestora-desktop --version | --help\n"
    "\n"
    "The tray companion of ZAV Nestora: starts the local services, offers their actions in\n"
    "the tray menu and keeps the program up to date. It runs until Quit is chosen.\n"
    "\n"
    "  --console  the tray on this console (menu and dialogs as text), display or not\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

struct CommandLine {
  bool console = false;  // the tray on the console (menu and dialogs as text), display or not
  bool version = false;
  bool help = false;
  const char* unknown = nullptr;  // the first argument we do not know
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--console") == 0) {
      line.console = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      line.version = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      line.help = true;
    } else if (line.unknown == nullptr) {
      line.unknown = argv[i];
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nestora;
  const CommandLine line = read_command_line(argc, argv);
  // A desktop program (Windows) has no console of its own: answers go to its starter's.
  if (line.console || line.version || line.help || line.unknown != nullptr) platform::use_parent_console();

  Config config = Config::product();
#ifdef NESTORA_TEST_VERSION
  // The update tests' newer release: this same program, built once more under a higher version.
  config.version = NESTORA_TEST_VERSION;
#endif
  // Answered before anything starts: no tray, no supervisor, no log file, no running mutex
  // that an installer would wait for.
  if (line.unknown != nullptr) {
    std::fprintf(stderr, "nestora-desktop: unknown argument %s\n%s", line.unknown, kUsage);
    return 2;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The self-updater also asks a staged release this, to know that it starts on this machine.
  if (line.version) {
    std::printf("%s %s\n", config.package_name.c_str(), config.version.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Before any thread exists, so every thread shares the signal set-up and the allocator's.
  platform::prepare_memory();
  platform::prepare_interrupts();
  http::global_init();
#ifdef NESTORA_TEST_ENDPOINTS_FROM_ENV
  // Test builds only: the tests serve the release host and run the services on ports found
  // free at run time, so they pass beside a running copy of the program.
  if (const char* url = std::getenv("NESTORA_TEST_RELEASE_MANIFEST_URL"); url != nullptr && *url != '\0') {
    config.release_manifest_url = url;
  }
  if (const char* ports = std::getenv(kTestServicePortsVariable); ports != nullptr && *ports != '\0') {
    auto parsed = parse_service_ports(ports);
    if (!parsed) {
      std::fprintf(stderr, "nestora-desktop: %s\n", parsed.error_text().c_str());
      return 2;
    }
    use_service_ports(config, *parsed);
  }
#endif
  // Before anything else that an installer could trip over: it waits for this to end.
  if (auto held = platform::hold_running_mutex(config.running_mutex); !held) {
    std::fprintf(stderr, "cannot tell installers that this program runs: %s\n", held.error_text().c_str());
  }
  Paths paths{platform::user_profile_folder()};
  auto choice = platform::make_desktop(config, line.console);
  int code = run_shell(std::move(choice.desktop), config, paths, choice.fallback_reason);

  // Detached task threads may still hold the logger or the App; end without running
  // destructors under them. The final flush is bounded: a log device or a console that
  // stopped answering loses its last lines rather than keeping the process alive. stdout is
  // left alone for the same reason; everything written there is flushed as it is written.
  logging::shutdown();
  std::fflush(stderr);
  std::_Exit(code);
}
