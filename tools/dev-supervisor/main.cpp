// zav-nestora (development stand-in): with no arguments it is the supervisor; the services it
// starts are the same executable run again with the internal `--service` option.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"
#include "core/config.h"
#include "services.h"
#include "supervisor.h"

namespace ds = nestora::dev_supervisor;

namespace {

// Decides from the command line whether this process becomes the supervisor or one of its
// services, and fills the options struct that role runs on. Both roles share one parser: each
// builds a table from option name to handler, and the handlers write straight into the struct as
// the arguments are walked. Bad input ends in a usage message and exit code 2 before anything
// starts; otherwise the exit code is whatever the chosen role returns.
constexpr const char* kUsage =
    "usage: zav-nestora [--relay-port N] [--worker-port N] [--control-port N]\n"
    "                   [--services-version TEXT]\n"
    "Starts the relay client, the worker and the control plane on 127.0.0.1.\n"
    "Needs ZAV_RELAY_TRUST_SECRET in the environment.";

int usage_error(const std::string& what) {
  ds::log_err("zav-nestora: " + what);
  ds::log_err(kUsage);
  return 2;
}

// Options all take one value; a handler returns false when the value is unusable.
using Handler = std::function<bool(std::string_view)>;

// Returns the error text, or nullopt on success. It stops at the first bad argument, but handlers
// that ran earlier have already stored their values. A repeated option runs its handler again, so
// for a plain setter the last value wins.
std::optional<std::string> parse_options(int argc, char** argv, const std::map<std::string, Handler>& handlers) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto it = handlers.find(name);
    if (it == handlers.end()) return "unknown option " + name;
    if (i + 1 >= argc) return "option " + name + " needs a value";
    // The next argument is taken as the value even if it looks like an option: `--services-version
    // --port` stores "--port".
    const std::string_view value = argv[++i];
    if (!it->second(value)) return "bad value for " + name + ": " + std::string(value);
  }
  return std::nullopt;
}

// The handler keeps a reference, so `out` must outlive it. A rejected value leaves `out` as it
// was.
Handler port_into(int& out) {
  return [&out](std::string_view v) {
    auto p = ds::parse_port(v);
    if (p) out = *p;
    return p.has_value();
  };
}

Handler fd_into(int& out) {
  return [&out](std::string_view v) {
    auto n = ds::parse_long(v);
    // Zero is a valid descriptor; the upper bound keeps the cast to int lossless.
    if (!n || *n < 0 || *n > 1'000'000) return false;
    out = static_cast<int>(*n);
    return true;
  };
}

int service_main(int argc, char** argv) {
  ds::ServiceOptions o;
  bool have_kind = false;
  bool have_port = false;
  const std::map<std::string, Handler> handlers = {
      {"--service",
       [&](std::string_view v) {
         for (auto kind : {ds::ServiceKind::relay, ds::ServiceKind::worker, ds::ServiceKind::control}) {
           if (v == ds::service_option_name(kind)) {
             o.kind = kind;
             have_kind = true;
           }
         }
         return have_kind;
       }},
      {"--port",
       [&](std::string_view v) {
         have_port = port_into(o.port)(v);
         return have_port;
       }},
      {"--parent-pid",
       [&](std::string_view v) {
         auto n = ds::parse_long(v);
         // Process 1 commonly adopts orphans, so accepting it would let an orphaned service pass
         // run_service's parent check.
         if (!n || *n <= 1) return false;
         o.parent_pid = static_cast<pid_t>(*n);
         return true;
       }},
      {"--ready-fd", fd_into(o.ready_fd)},
      {"--stop-request-fd", fd_into(o.stop_request_fd)},
      {"--stop-reply-fd", fd_into(o.stop_reply_fd)},
      {"--services-version",
       [&](std::string_view v) {
         o.services_version = std::string(v);
         return true;
       }},
  };
  if (auto err = parse_options(argc, argv, handlers)) return usage_error(*err);
  // Only the control plane talks back to the supervisor, so the other kinds may leave both
  // descriptors at -1.
  const bool control_fds_ok = o.kind != ds::ServiceKind::control || (o.stop_request_fd >= 0 && o.stop_reply_fd >= 0);
  if (!have_kind || !have_port || o.parent_pid == 0 || o.ready_fd < 0 || !control_fds_ok) {
    return usage_error("--service is internal to the supervisor and misses its other options");
  }
  return ds::run_service(o);
}

int supervisor_main(int argc, char** argv) {
  ds::SupervisorOptions o;
#ifdef NESTORA_TEST_ENDPOINTS_FROM_ENV
  // A test build's shell starts us with no arguments: the ports come from the variable it
  // read its own addresses from. Options given on the command line still win.
  if (const char* ports = std::getenv(nestora::kTestServicePortsVariable); ports != nullptr && *ports != '\0') {
    // Runs before the command line is parsed, so that later options overwrite these ports.
    auto parsed = nestora::parse_service_ports(ports);
    if (!parsed) return usage_error(parsed.error_text());
    o.relay_port = parsed->relay;
    o.worker_port = parsed->worker;
    o.control_port = parsed->control;
  }
#endif
  const std::map<std::string, Handler> handlers = {
      {"--relay-port", port_into(o.relay_port)},
      {"--worker-port", port_into(o.worker_port)},
      {"--control-port", port_into(o.control_port)},
      {"--services-version",
       [&](std::string_view v) {
         o.services_version = std::string(v);
         return true;
       }},
  };
  if (auto err = parse_options(argc, argv, handlers)) return usage_error(*err);
  return ds::run_supervisor(o);
}

}  // namespace

int main(int argc, char** argv) {
  // Help wins at any position, even where the word would be another option's value.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      ds::log_out(kUsage);
      return 0;
    }
  }
  // The switch counts only as the first argument; further along, the supervisor's table rejects it
  // as an unknown option.
  if (argc > 1 && std::strcmp(argv[1], "--service") == 0) return service_main(argc, argv);
  return supervisor_main(argc, argv);
}
