// The three local services, each run in its own process started by the supervisor.
#pragma once

#include <sys/types.h>

#include <string>

namespace nestora::dev_supervisor {

enum class ServiceKind { relay, worker, control };

// Display name used in log lines ("relay client", "worker", "control plane") and the word used
// on the internal command line ("relay", "worker", "control").
const char* service_display_name(ServiceKind kind);
const char* service_option_name(ServiceKind kind);

// Bytes on the pipes between the supervisor and its services.
inline constexpr char kReadyByte = 'R';        // service → supervisor: the port is bound
inline constexpr char kStopRequestByte = 'S';  // control plane → supervisor: stop the others
inline constexpr char kStopDoneByte = 'K';     // supervisor → control plane: they are gone
inline constexpr char kStopFailedByte = 'F';   // supervisor → control plane: could not stop them

struct ServiceOptions {
  ServiceKind kind = ServiceKind::relay;
  int port = 0;
  pid_t parent_pid = 0;
  int ready_fd = -1;
  std::string services_version = "dev";
  int stop_request_fd = -1;  // control plane only
  int stop_reply_fd = -1;    // control plane only
};

// Runs one service until it is stopped; returns the process exit code.
int run_service(const ServiceOptions& options);

}  // namespace nestora::dev_supervisor
