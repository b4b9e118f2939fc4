// Runs the in-place update once against a release host and a control plane at `base` (an
// address such as http://127.0.0.1:PORT serving /latest.json and POST /updater/stop-all),
// replacing `target`, and prints the outcome. The package test runs it as root against the
// supervisor that the Debian package installed.
//   inplace_shell <base> <public key, base64> <target>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/config.h"
#include "platform/headless/headless_desktop.h"
#include "update/inplace.h"

int main(int argc, char** argv) {
  using namespace nestora;
  if (argc != 4) {
    std::fprintf(stderr, "usage: inplace_shell <base address> <public key> <target>\n");
    return 2;
  }
  Config config = Config::product();
  config.version = "0.0.1";
  config.release_manifest_url = std::string(argv[1]) + "/latest.json";
  config.control_url = argv[1];
  config.update_pubkey = argv[2];
  config.update_connect_timeout = std::chrono::seconds(10);
  config.update_stall_timeout = std::chrono::seconds(10);
  const std::filesystem::path target = argv[3];
  // A supervisor started after a replacement is the one just written.
  ::setenv(config.supervisor_env_override.c_str(), target.c_str(), 1);
  App app(config, Paths{}, std::make_shared<platform::HeadlessDesktop>(), std::string(64, '0'));
  auto outcome =
      run_inplace_update(app, {.replace_target = [&](const App&) -> Result<std::filesystem::path> { return target; }});
  std::printf("%s\n", describe(outcome).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
