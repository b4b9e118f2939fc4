#include "supervisor/supervisor.h"

#include "app/local_service.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "supervisor/locate.h"

namespace nestora {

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
    return ok();
  }
  logging::info("spawning supervisor", {logging::field("path", *path)});

  platform::SidecarCommand cmd;
  cmd.program = *path;
  cmd.env.emplace_back(app.config().supervisor_secret_env, app.state().relay_trust_secret);
  auto sidecar = platform::spawn_sidecar(cmd);
  if (!sidecar) return wrap("spawn supervisor", sidecar.error());

  auto events = std::move(sidecar->events);
  const std::uint32_t pid = sidecar->child->pid();
  const auto started = std::chrono::steady_clock::now();
  app.runtime().spawn("supervisor_output_logger", [app, events, pid, started](std::stop_token) {
    supervisor_output_logger(events, [&] {
      report_early_supervisor_exit(app, pid,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started));
    });
  });
  app.state().store_supervisor_child(std::move(sidecar->child));
  return ok();
}

void supervisor_output_logger(std::shared_ptr<platform::EventChannel> events, std::function<void()> terminated) {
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
        if (terminated) terminated();
        return;
    }
    // Lines are capped, but invalid bytes triple in size when replaced: keep no more room
    // than an ordinary long line needs once a burst of them is over.
    if (scratch.capacity() > platform::kMaxLineBytes) scratch = std::string();
  }
}

void report_early_supervisor_exit(const App& app, std::uint32_t pid, std::chrono::milliseconds after) {
  const Config& config = app.config();
  if (after >= config.supervisor_early_exit || exit_requested.load() || app.state().supervisor_stop_ordered(pid)) return;
  if (!app.state().first_early_exit_report()) return;
  // Nothing restarts it; without a word the tray's actions would just fail one by one.
  std::optional<std::string> holder;
  for (const auto* url : {&config.relay_url, &config.worker_url, &config.control_url}) {
    if ((holder = other_account_holding(*url))) break;
  }
  const std::string& product = config.product_name;
  logging::error("supervisor ended right after its start; the local services are down",
                 {logging::field("after_ms", after.count()),
                  logging::field("cause", holder ? "another account's " + product + " holds the local ports (" +
                                                       *holder + ")"
                                                 : std::string("unknown"))});
  std::string text =
      "The " + product + " services stopped right after they started, so the tray's actions cannot work now.\n\n";
  if (holder) {
    text += "Another account's " + product + " holds the local ports on this computer (" + *holder + "). Quit " +
            product + " in that account, then start it again here.";
  } else {
    text += "Check ~/.zav/data/nestora/desktop/desktop.log for details, then start " + product + " again.";
  }
  app.desktop().show_notice({product, std::move(text), platform::DialogKind::Error});
}

namespace {

// The records written about a tree stop, named for the mechanism the OS stops trees with.
struct TreeStopTexts {
  std::string_view succeeded;    // INFO, field `pid`
  std::string_view not_started;  // WARN, fields `pid` and `err`; ends with the kill's name
  std::string_view failed;       // WARN, fields `pid` and `status`; ends with the kill's name
};

TreeStopTexts tree_stop_texts(platform::TreeStopMechanism mechanism) {
  switch (mechanism) {
    case platform::TreeStopMechanism::Taskkill:
      return {"shutdown_supervisor: taskkill /T succeeded", "taskkill /T failed to spawn — falling back to child.kill()",
              "taskkill /T returned non-zero — falling back to child.kill()"};
    case platform::TreeStopMechanism::Guardian: break;
  }
  return {"shutdown_supervisor: tree kill succeeded", "tree kill could not be requested — falling back to child.kill()",
          "tree kill failed — falling back to child.kill()"};
}

}  // namespace

void shutdown_supervisor(const App& app) {
  auto child = app.state().take_supervisor_child();
  if (!child) {
    logging::debug("shutdown_supervisor: no supervisor child registered");
    return;
  }
  const std::uint32_t pid = child->pid();
  app.state().note_supervisor_stop(pid);
  logging::info("shutdown_supervisor: SIGTERM → supervisor", {logging::field("pid", pid)});

  const auto stop = child->stop_tree();
  const TreeStopTexts texts = tree_stop_texts(platform::tree_stop_mechanism());
  switch (stop.outcome) {
    case platform::TreeStop::Outcome::Succeeded: logging::info(texts.succeeded, {logging::field("pid", pid)}); break;
    case platform::TreeStop::Outcome::NotStarted:
      logging::warn(texts.not_started, {logging::field("pid", pid), logging::field("err", stop.detail)});
      (void)child->kill();
      break;
    case platform::TreeStop::Outcome::Failed:
      logging::warn(texts.failed, {logging::field("pid", pid), logging::field("status", stop.detail)});
      (void)child->kill();
      break;
  }

  app.sleeper().sleep_for(app.config().shutdown_pause);
  child.reset();
}

}  // namespace nestora
