// Starting the supervisor, relaying its output into the log, and stopping it together with
// every process it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"
#include "platform/process.h"

namespace nestora {

// Resolves the executable afresh and starts it with the relay trust secret in its
// environment; registers the handle (an older one is dropped, its process left running).
// A missing executable is logged and is not an error.
Result<void> spawn_supervisor(const App& app);

// Logs one child's output events with target `supervisor` until it has terminated; then
// calls `terminated`, when given.
void supervisor_output_logger(std::shared_ptr<platform::EventChannel> events,
                              std::function<void()> terminated = {});

// The supervisor with this pid ended by itself `after` its start: when that is within the
// configured early-exit time and the shell did not stop it, tells the user, once per run,
// that the services are down, and why when another account holds their ports.
void report_early_supervisor_exit(const App& app, std::uint32_t pid, std::chrono::milliseconds after);

// Takes the registered child out of the slot and stops its whole process tree, then pauses
// for the configured half second. Blocks the calling thread; returns at once when no child
// is registered.
void shutdown_supervisor(const App& app);

// A relayed line as it is logged: UTF-8 with U+FFFD for each maximal invalid sequence,
// trailing white space removed. Returns a view into `bytes` or into `scratch`.
std::string_view relay_text(std::string_view bytes, std::string& scratch);

// "terminated unexpectedly: code=Some(1) signal=None"
std::string termination_text(std::optional<int> code, std::optional<int> signal);

}  // namespace nestora
