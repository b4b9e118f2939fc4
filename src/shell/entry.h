// Process entry of the shell: start-up in order, the exit rules and the interrupt task.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app.h"
#include "core/result.h"
#include "platform/desktop.h"

namespace nestora {

// 32 bytes of the OS random generator as 64 lowercase hex characters.
Result<std::string> generate_relay_trust_secret();

// The exit-request rule: an exit passes only once the program has ordered it.
bool exit_request_allowed();

// Stops the supervisor and orders the desktop to exit with code 0. The flag is set first so
// that the exit request which follows passes the veto.
void ordered_exit(const App& app);

// Background task: turns a console interrupt (and, on POSIX, SIGTERM/SIGHUP) into an
// ordered exit.
void ctrl_c_handler(const App& app, std::stop_token stop);

// The commands the shell's pages may call, registered on the app's desktop. Test hosts that
// serve the pages register them the same way.
void register_ipc_commands(const App& app);

// Start-up and the event loop; returns the process exit code. `desktop_fallback` says why a
// desktop with a display could not be used (logged once logging is up).
int run_shell(std::shared_ptr<platform::Desktop> desktop, const Config& config, const Paths& paths,
              const std::optional<std::string>& desktop_fallback = std::nullopt);

}  // namespace nestora
