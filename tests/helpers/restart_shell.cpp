// Stands in for the shell across a self-update: on its first run it moves its own install
// folder aside as the install step does (<root> becomes <root>.previous, a fresh copy takes
// <root>), then restarts through the console desktop. Every run prints where it runs from.
// The root comes in RESTART_SHELL_ROOT: a restart passes no arguments, as the shell takes none.
// With RESTART_SHELL_ARCHIVE the real install step swaps that release in instead, and with
// RESTART_SHELL_BREAK its program is then overwritten with that file's bytes, so that the
// restart into it fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/headless/headless_desktop.h"
#include "platform/install.h"
#include "platform/target.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // The install step asks a release's shell this before it swaps it in.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("restart_shell 0\n");
    return 0;
  }
  const char* root_env = std::getenv("RESTART_SHELL_ROOT");
  if (root_env == nullptr) return 2;
  const fs::path root = root_env;
  auto exe = nestora::platform::current_exe();
  std::printf("running %s\n", exe ? exe->c_str() : "?");
  std::fflush(stdout);
  if (std::getenv("RESTART_SHELL_AGAIN") != nullptr) return 0;
  ::setenv("RESTART_SHELL_AGAIN", "1", 1);

  auto desktop = std::make_shared<nestora::platform::HeadlessDesktop>();
  nestora::platform::RunHandlers handlers;
  handlers.on_ready = [&]() -> nestora::Result<void> {
    if (const char* archive = std::getenv("RESTART_SHELL_ARCHIVE")) {
      nestora::platform::InstallLayout layout;
      layout.marker = ".nestora-install";
      layout.shell = fs::path("bin") / exe->filename();
      layout.executables = {layout.shell};
      NESTORA_TRY_VOID(nestora::platform::install_release(root, archive, layout));
      if (const char* broken = std::getenv("RESTART_SHELL_BREAK")) {
        fs::copy_file(broken, root / layout.shell, fs::copy_options::overwrite_existing);
      }
    } else {
      const fs::path previous = root.string() + ".previous";
      fs::rename(root, previous);
      fs::create_directories(root / "bin");
      fs::copy_file(previous / "bin" / exe->filename(), root / "bin" / exe->filename());
    }
    desktop->restart();
    return nestora::ok();
  };
  handlers.on_exit_requested = [](int) { return true; };
  auto code = desktop->run(std::move(handlers));
  std::printf("restart failed: %s\n", code ? "returned" : code.error_text().c_str());
  return 1;
}
