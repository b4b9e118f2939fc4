#include "supervisor/supervisor.h"

#include "app/local_service.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/desktop.h"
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

namespace {

// The lines of one batch as log records. A line that is valid UTF-8 is logged from the
// batch's own bytes; the others are decoded into one buffer, and their messages point into
// it once it has stopped growing.
class RelayedLines {
 public:
  void add(logging::Level level, std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) {
      lines_.push_back({level, text::trim_end(bytes)});
      return;
    }
    const std::size_t begin = decoded_.size();
    text::append_lossy_utf8(decoded_, bytes);
    const std::size_t size = text::trim_end(std::string_view(decoded_).substr(begin)).size();
    decoded_.resize(begin + size);
    in_decoded_.push_back(lines_.size());
    lines_.push_back({level, std::string_view(nullptr, 0)});
    offsets_.push_back(begin);
  }

  void write() {
    if (lines_.empty()) return;
    for (std::size_t i = 0; i < in_decoded_.size(); ++i) {
      const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : decoded_.size();
      lines_[in_decoded_[i]].message = std::string_view(decoded_).substr(offsets_[i], end - offsets_[i]);
    }
    logging::write_lines(logging::kSupervisorTarget, lines_);
    lines_.clear();
    in_decoded_.clear();
    offsets_.clear();
    decoded_.clear();
    // Lines are capped, but invalid bytes triple in size when replaced: keep no more room
    // than an ordinary long line needs once a burst of them is over.
    if (decoded_.capacity() > platform::kMaxLineBytes) decoded_ = std::string();
    if (lines_.capacity() > kKeepLines) {
      std::vector<logging::Line>().swap(lines_);
      std::vector<std::size_t>().swap(in_decoded_);
      std::vector<std::size_t>().swap(offsets_);
    }
  }

 private:
  static constexpr std::size_t kKeepLines = 8192;
  std::vector<logging::Line> lines_;
  std::string decoded_;
  std::vector<std::size_t> in_decoded_;  // the lines whose message is in decoded_...
  std::vector<std::size_t> offsets_;     // ...from here
};

}  // namespace

void supervisor_output_logger(std::shared_ptr<platform::EventChannel> events, std::function<void()> terminated) {
  using Kind = platform::OutputEvent::Kind;
  platform::OutputBatch batch;
  RelayedLines lines;
  while (events->next_batch(batch)) {
    for (const auto& entry : batch.entries()) {
      if (platform::OutputBatch::is_line(entry)) {
        lines.add(entry.kind == Kind::Stdout ? logging::Level::Info : logging::Level::Warn, batch.line(entry));
        continue;
      }
      // The lines before an event are logged before it.
      lines.write();
      const platform::OutputEvent& event = batch.other(entry);
      switch (event.kind) {
        case Kind::Error:
          logging::write(logging::Level::Error, logging::kSupervisorTarget, "stream error: " + event.data);
          break;
        case Kind::Swept:
          logging::warn("process guardian died — its remaining processes were swept",
                        {logging::field("status", event.data), logging::field("swept", event.count)});
          break;
        case Kind::Terminated:
          logging::write(logging::Level::Error, logging::kSupervisorTarget,
                         termination_text(event.code, event.signal));
          if (terminated) terminated();
          return;
        case Kind::Stdout:
        case Kind::Stderr: break;
      }
    }
    lines.write();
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
