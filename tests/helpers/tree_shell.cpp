// Stands in for the shell: starts tree_child through the sidecar spawner, prints the tree's
// "pids ..." line, then waits to be killed (at most two minutes).
//   tree_shell <path of tree_child>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  nestora::platform::SidecarCommand cmd;
  cmd.program = argv[1];
  auto sidecar = nestora::platform::spawn_sidecar(cmd);
  if (!sidecar) {
    std::fprintf(stderr, "spawn: %s\n", sidecar.error_text().c_str());
    return 3;
  }
  while (auto event = sidecar->events->next()) {
    if (event->kind == nestora::platform::OutputEvent::Kind::Stdout && event->data.rfind("pids ", 0) == 0) {
      std::printf("%s\n", event->data.c_str());
      std::fflush(stdout);
      break;
    }
  }
  for (int i = 0; i < 120; ++i) ::sleep(1);
  return 0;
}
