// The supervisor process: starts the three services as child processes, watches them,
// answers the control plane's stop-all, and takes them down with it.
#pragma once

#include <string>

namespace nestora::dev_supervisor {

struct SupervisorOptions {
  int relay_port = 8787;
  int worker_port = 8791;
  int control_port = 9999;
  // The build's own version, so a supervisor replaced in place shows which release it is.
  std::string services_version = NESTORA_SERVICES_VERSION;
};

// Runs until SIGTERM or SIGINT; returns the process exit code.
int run_supervisor(const SupervisorOptions& options);

}  // namespace nestora::dev_supervisor
