#include "supervisor/supervisor.h"

#include <cstring>

#include "core/text.h"
#include "core/log.h"
#include "supervisor/locate.h"

namespace nestora {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the length of
// its maximal invalid prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 0;
  for (; k < need; ++k) {
    if (i + 1 + k >= s.size()) break;
    const unsigned char d = byte(i + 1 + k);
    if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF)) break;
  }
  if (k == need) return need + 1;
  bad = k + 1;
  return 0;
}

// Index of the first byte that is not part of well-formed UTF-8; s.size() when all are.
std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    std::size_t bad = 0;
    std::size_t n = sequence_at(s, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

std::string optional_text(std::optional<int> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::string_view relay_text(std::string_view bytes, std::string& scratch) {
  std::size_t good = valid_prefix(bytes);
  if (good == bytes.size()) return text::trim_end(bytes);
  scratch.assign(bytes.data(), good);
  for (std::size_t i = good; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t n = sequence_at(bytes, i, bad);
    if (n > 0) {
      scratch.append(bytes.data() + i, n);
      i += n;
    } else {
      scratch.append(kReplacement);
      i += bad;
    }
  }
  return text::trim_end(scratch);
}

std::string termination_text(std::optional<int> code, std::optional<int> signal) {
  return "terminated unexpectedly: code=" + optional_text(code) + " signal=" + optional_text(signal);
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
  if (!sidecar) return wrap("spawn supervisor: ", sidecar.error());

  auto events = std::move(sidecar->events);
  app.runtime().spawn("supervisor_output_logger",
                      [events](std::stop_token) { supervisor_output_logger(events); });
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
        logging::write(logging::Level::Error, logging::kSupervisorTarget,
                       termination_text(event->code, event->signal));
        return;
    }
    // Lines are capped, but invalid bytes triple in size when replaced: keep no more room
    // than an ordinary long line needs once a burst of them is over.
    if (scratch.capacity() > platform::kMaxLineBytes) scratch = std::string();
  }
}

void shutdown_supervisor(const App& app) {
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
    case platform::TreeStop::Outcome::Succeeded:
      logging::info(texts.succeeded, {logging::field("pid", pid)});
      break;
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
