#include "services.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace nestora::dev_supervisor {

namespace {

using nlohmann::json;

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kStopAllReplyTimeout = std::chrono::seconds(15);
constexpr long long kPairingCodeLifetimeMs = 15LL * 60 * 1000;

void reply_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
}

void reply_json(httplib::Response& res, const json& body) {
  res.status = 200;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::optional<json> parse_object(const std::string& body) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool has_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// ---- relay client ----

void add_relay_routes(httplib::Server& svr) {
  svr.Post("/api/relay/claim/start", [](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_object(req.body);
    if (!body || !has_string(*body, "saas_url")) {
      reply_text(res, 400, "expected a JSON object with a string saas_url");
      return;
    }
    static constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string code = random_string(kCodeAlphabet, 4) + "-" + random_string(kCodeAlphabet, 4);
    reply_json(res, json{{"pairing_code", code}});
  });
}

// ---- worker ----

struct Agent {
  std::string id;
  std::string name;
  std::string system_prompt;
  std::string shared_token;
};

struct WorkerState {
  std::string secret;
  std::mutex mu;
  std::map<std::string, Agent> agents;
  std::map<std::string, std::vector<std::string>> channel_messages;
  unsigned long long next_message = 1;
};

constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void add_worker_routes(httplib::Server& svr, WorkerState& state) {
  svr.Post("/internal/agent/create", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string given = req.get_header_value("X-ZAV-Relay-Secret");
    if (state.secret.empty() || !constant_time_equal(given, state.secret)) {
      reply_text(res, 401, "bad secret");
      return;
    }
    auto body = parse_object(req.body);
    const bool token_ok = body && (!body->contains("shared_token") || has_string(*body, "shared_token"));
    if (!body || !has_string(*body, "name") || !has_string(*body, "system_prompt") || !token_ok) {
      reply_text(res, 400,
                 "expected a JSON object with string name and system_prompt, and an optional "
                 "string shared_token");
      return;
    }
    Agent agent;
    agent.id = "agent-" + random_string("0123456789abcdef", 16);
    agent.name = (*body)["name"].get<std::string>();
    agent.system_prompt = (*body)["system_prompt"].get<std::string>();
    if (body->contains("shared_token")) agent.shared_token = (*body)["shared_token"].get<std::string>();
    if (agent.shared_token.empty()) agent.shared_token = random_string(kUrlSafeAlphabet, 24);
    {
      std::lock_guard lock(state.mu);
      state.agents[agent.id] = agent;
    }
    // The one way to see from outside which agents exist; the token stays out of the log.
    log_out("agent created id=" + agent.id + " name=" + escape_for_log(agent.name));
    reply_json(res, json{{"agent", {{"id", agent.id}, {"name", agent.name}, {"shared_token", agent.shared_token}}}});
  });

  // Reads an agent back, so tests can see what the worker really stored. Same secret as create.
  svr.Get(R"(/internal/agent/([^/]+))", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string given = req.get_header_value("X-ZAV-Relay-Secret");
    if (state.secret.empty() || !constant_time_equal(given, state.secret)) {
      reply_text(res, 401, "bad secret");
      return;
    }
    std::optional<Agent> agent;
    {
      std::lock_guard lock(state.mu);
      auto it = state.agents.find(req.matches[1]);
      if (it != state.agents.end()) agent = it->second;
    }
    if (!agent) {
      reply_text(res, 404, "no such agent");
      return;
    }
    reply_json(res, json{{"agent",
                          {{"id", agent->id},
                           {"name", agent->name},
                           {"system_prompt", agent->system_prompt},
                           {"shared_token", agent->shared_token}}}});
  });

  static const char* kChannelRoute = R"(/api/bot/channels/([^/]+)/messages)";
  svr.Post(kChannelRoute, [&state](const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view kScheme = "Bot ";
    const std::string auth = req.get_header_value("Authorization");
    if (auth.size() <= kScheme.size() || auth.compare(0, kScheme.size(), kScheme) != 0) {
      reply_text(res, 401, "missing bot token");
      return;
    }
    auto body = parse_object(req.body);
    if (!body || !has_string(*body, "content")) {
      reply_text(res, 400, "expected a JSON object with a string content");
      return;
    }
    const std::string channel = req.matches[1];
    const std::string content = (*body)["content"].get<std::string>();
    std::string id;
    {
      std::lock_guard lock(state.mu);
      state.channel_messages[channel].push_back(content);
      id = "msg-" + std::to_string(state.next_message++);
    }
    log_out("bot message channel=" + escape_for_log(channel) + ": " + escape_for_log(content));
    reply_json(res, json{{"id", id}});
  });
  svr.Get(kChannelRoute, [&state](const httplib::Request& req, httplib::Response& res) {
    json list = json::array();
    {
      std::lock_guard lock(state.mu);
      auto it = state.channel_messages.find(req.matches[1]);
      if (it != state.channel_messages.end()) {
        for (const auto& m : it->second) list.push_back(m);
      }
    }
    reply_json(res, list);
  });
}

// ---- control plane ----

// Asks the supervisor to stop the other services and waits, bounded, for its answer.
bool ask_supervisor_to_stop_services(const ServiceOptions& o) {
  const char request = kStopRequestByte;
  ssize_t n;
  do {
    n = ::write(o.stop_request_fd, &request, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return false;

  const auto deadline = std::chrono::steady_clock::now() + kStopAllReplyTimeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{o.stop_reply_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char reply = 0;
    n = ::read(o.stop_reply_fd, &reply, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && reply == kStopDoneByte;
  }
}

struct ControlState {
  std::mutex stop_mu;
  bool services_stopped = false;
  std::atomic<bool> shutdown_started{false};
};

void add_control_routes(httplib::Server& svr, const ServiceOptions& o, ControlState& state) {
  svr.Get("/version", [&o](const httplib::Request&, httplib::Response& res) {
    reply_json(res, json{{"version", o.services_version}});
  });

  svr.Post("/pairing/issue", [](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_object(req.body);
    if (!body || !has_string(*body, "label") || !has_string(*body, "user_id")) {
      reply_text(res, 400, "expected a JSON object with string label and user_id");
      return;
    }
    reply_json(res,
               json{{"code", random_string("0123456789", 6)}, {"expires_at", now_millis() + kPairingCodeLifetimeMs}});
  });

  // Registered as a content-reader route so that no body is read at all: the call carries
  // none, and a client that sends neither Content-Length nor chunking would otherwise leave
  // the server waiting for a body until its read timeout.
  svr.Post("/updater/stop-all",
           [&svr, &o, &state](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
             // One stop at a time; a repeated call after success finds the services already down.
             std::lock_guard lock(state.stop_mu);
             if (!state.services_stopped && !ask_supervisor_to_stop_services(o)) {
               reply_text(res, 503, "stop-all failed: the supervisor did not confirm the services stopped");
               return;
             }
             state.services_stopped = true;
             // The control plane goes down as well, but only once this answer is on the wire: the
             // response's resource releaser runs after the body has been written.
             auto body = std::make_shared<std::string>(json{{"stopped", true}}.dump());
             res.status = 200;
             res.set_content_provider(
                 body->size(), "application/json",
                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                   sink.write(body->data() + offset, length);
                   return true;
                 },
                 [&svr, &state](bool /*success*/) {
                   if (!state.shutdown_started.exchange(true)) svr.stop();
                 });
           });
}

// httplib's own default on Linux is SO_REUSEPORT, which lets a second server share a port
// already in use by the same user; SO_REUSEADDR alone refuses a port with a live listener
// and still allows a quick restart over lingering TIME_WAIT connections.
void reuse_address_only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The reason a bind failed, found by trying the same bind again on a socket of our own
// (the server object does not report errno).
std::string bind_failure_reason(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  reuse_address_only(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reason = "bind failed";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) reason = std::strerror(errno);
  ::close(fd);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace

const char* service_display_name(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::relay: return "relay client";
    case ServiceKind::worker: return "worker";
    case ServiceKind::control: return "control plane";
  }
  return "service";
}

const char* service_option_name(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::relay: return "relay";
    case ServiceKind::worker: return "worker";
    case ServiceKind::control: return "control";
  }
  return "service";
}

int run_service(const ServiceOptions& o) {
  const std::string name = service_display_name(o.kind);
  // Die with the supervisor whatever way it ends. If it already ended before this line ran,
  // we were handed to another parent and must not start serving on our own.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != o.parent_pid) {
    log_err(name + ": supervisor exited before the service started");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  WorkerState worker_state;
  ControlState control_state;
  httplib::Server svr;
  svr.set_socket_options(reuse_address_only);
  svr.set_keep_alive_timeout(1);
  switch (o.kind) {
    case ServiceKind::relay: add_relay_routes(svr); break;
    case ServiceKind::worker: {
      const char* secret = std::getenv(kSecretVariable);
      worker_state.secret = secret != nullptr ? secret : "";
      add_worker_routes(svr, worker_state);
      break;
    }
    case ServiceKind::control: add_control_routes(svr, o, control_state); break;
  }

  if (!svr.bind_to_port(kLoopback, o.port)) {
    log_err(name + ": cannot listen on " + kLoopback + ":" + std::to_string(o.port) + ": " +
            bind_failure_reason(o.port));
    return 3;
  }
  const char ready = kReadyByte;
  if (::write(o.ready_fd, &ready, 1) != 1) return 1;  // supervisor gone: nobody to serve
  ::close(o.ready_fd);
  svr.listen_after_bind();
  return 0;
}

}  // namespace nestora::dev_supervisor
