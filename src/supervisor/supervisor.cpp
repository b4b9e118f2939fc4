/*
 * Starts the supervisor as a child process, relays its output to the log and stops its process
 * tree at exit. spawn_supervisor gives the event channel to a logger task and stores the child in
 * the App's state. shutdown_supervisor takes the child out of that state again, so the stop is
 * carried out once however many exit paths call it.
 */
#include "supervisor/supervisor.h"

#include "core/log.h"
#include "core/text.h"
#include "supervisor/locate.h"

namespace nestora {

// The result is a view into `bytes`, or into `scratch` when invalid bytes had to be replaced, so
// it must be used before either changes. Valid text is not copied.
std::string_view relay_text(std::string_view bytes, std::string& scratch) {
  if (text::is_valid_utf8(bytes)) return text::trim_end(bytes);
  scratch.clear();
  text::append_lossy_utf8(scratch, bytes);
  return text::trim_end(scratch);
}

std::string termination_text(std::optional<int> code, std::optional<int> signal) {
  return "terminated unexpectedly: code=" + text::some_or_none(code) + " signal=" + text::some_or_none(signal);
}

Result<void> spawn_supervisor(const App& app) {
  auto path = resolve_supervisor_binary(app.config());
  if (!path) {
    logging::error("supervisor binary not found — tray will run without backend");
    // A missing binary is reported as success so that start-up goes on; only a failed start of an
    // existing one is returned as an error.
    return ok();
  }
  logging::info("spawning supervisor", {logging::field("path", *path)});

  platform::SidecarCommand cmd;
  cmd.program = *path;
  // run_shell generates this secret anew at each start of the program, and the child receives it
  // through its environment.
  cmd.env.emplace_back(app.config().supervisor_secret_env, app.state().relay_trust_secret);
  auto sidecar = platform::spawn_sidecar(cmd);
  if (!sidecar) return wrap("spawn supervisor", sidecar.error());

  auto events = std::move(sidecar->events);
  // The task shares ownership of the channel and ignores its stop token: it ends when the channel
  // runs out or reports the termination.
  app.runtime().spawn("supervisor_output_logger", [events](std::stop_token) { supervisor_output_logger(events); });
  app.state().store_supervisor_child(std::move(sidecar->child));
  return ok();
}

void supervisor_output_logger(std::shared_ptr<platform::EventChannel> events) {
  using Kind = platform::OutputEvent::Kind;
  std::string scratch;
  while (auto event = events->next()) {
    switch (event->kind) {
      case Kind::Stdout:
        logging::write(logging::Level::Info, logging::kSupervisorTarget, relay_text(event->data, scratch));
        break;
      case Kind::Stderr:
        logging::write(logging::Level::Warn, logging::kSupervisorTarget, relay_text(event->data, scratch));
        break;
      case Kind::Error:
        logging::write(logging::Level::Error, logging::kSupervisorTarget, "stream error: " + event->data);
        break;
      case Kind::Swept:
        logging::warn("process guardian died — its remaining processes were swept",
                      {logging::field("status", event->data), logging::field("swept", event->count)});
        break;
      case Kind::Terminated:
        logging::write(logging::Level::Error, logging::kSupervisorTarget, termination_text(event->code, event->signal));
        // Termination is the last event handled; anything still queued behind it is not read.
        return;
    }
    // Lines are capped, but invalid bytes triple in size when replaced: keep no more room
    // than an ordinary long line needs once a burst of them is over.
    if (scratch.capacity() > platform::kMaxLineBytes) scratch = std::string();
  }
}

void shutdown_supervisor(const App& app) {
  // Quitting comes through here twice, from ordered_exit and then from the desktop's exit handler;
  // the second call finds no child and returns.
  auto child = app.state().take_supervisor_child();
  if (!child) {
    logging::debug("shutdown_supervisor: no supervisor child registered");
    return;
  }
  const std::uint32_t pid = child->pid();
  logging::info("shutdown_supervisor: SIGTERM → supervisor", {logging::field("pid", pid)});

  const auto stop = child->stop_tree();
  const auto& texts = platform::tree_stop_texts();
  switch (stop.outcome) {
    case platform::TreeStop::Outcome::Succeeded: logging::info(texts.succeeded, {logging::field("pid", pid)}); break;
    // When the tree could not be stopped, here or in the Failed case, kill() is the fallback. Its
    // result is ignored because the exit goes on either way.
    case platform::TreeStop::Outcome::NotStarted:
      logging::warn(texts.not_started, {logging::field("pid", pid), logging::field("err", stop.detail)});
      (void)child->kill();
      break;
    case platform::TreeStop::Outcome::Failed:
      logging::warn(texts.failed, {logging::field("pid", pid), logging::field("status", stop.detail)});
      (void)child->kill();
      break;
  }

  // The pause comes before the child handle is released and takes no stop token, so a stop request
  // does not shorten it.
  app.sleeper().sleep_for(app.config().shutdown_pause);
  child.reset();
}

}  // namespace nestora
