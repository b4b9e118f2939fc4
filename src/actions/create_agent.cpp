#include "actions/create_agent.h"

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "core/json_strict.h"
#include "core/text.h"

namespace nestora {

namespace {

nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string CreateAgentResult::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["error"] = or_null(error);
  j["agent_id"] = or_null(agent_id);
  j["agent_name"] = or_null(agent_name);
  j["password"] = or_null(password);
  return j.dump();
}

Result<CreateAgentArgs> parse_create_agent_args(const std::string& args_json) {
  auto doc = json::Document::parse(args_json);
  if (!doc) return wrap("invalid arguments for create_agent_cmd: ", doc.error());
  auto root = doc->root();
  if (!root) return wrap("invalid arguments for create_agent_cmd: ", root.error());
  CreateAgentArgs args;
  for (auto [key, out] : {std::pair{"name", &args.name}, std::pair{"systemPrompt", &args.system_prompt},
                          std::pair{"password", &args.password}}) {
    auto value = root->string(key);
    if (!value) return wrap("invalid arguments for create_agent_cmd: ", value.error());
    *out = std::move(*value);
  }
  return args;
}

Result<CreateAgentResult> create_agent_cmd(const App& app, const CreateAgentArgs& args) {
  auto name = text::trim(args.name);
  if (name.empty()) return CreateAgentResult{false, "name required", {}, {}, {}};

  const std::string& secret = app.state().relay_trust_secret;
  auto password = text::trim(args.password);
  // Members in ascending key order; the password only when one was chosen.
  nlohmann::ordered_json body;
  body["name"] = std::string(name);
  if (!password.empty()) body["shared_token"] = std::string(password);
  body["system_prompt"] = args.system_prompt;

  http::Request request;
  request.method = "POST";
  request.url = app.config().worker_url + "/internal/agent/create";
  request.headers = {{"X-ZAV-Relay-Secret", secret, /*secret=*/true}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.total_timeout = app.config().local_action_timeout;
  request.stop = app.runtime().stop_token();

  auto response = http::send(request);
  if (!response) return wrap("worker unreachable: ", response.error());
  if (!response->success()) {
    return CreateAgentResult{false, "worker " + http::status_text(response->status) + ": " + response->body, {}, {}, {}};
  }
  auto doc = json::Document::parse(response->body);
  if (!doc) return doc.error();

  CreateAgentResult result;
  result.ok = true;
  if (auto root = doc->root(); root) {
    // The agent's members are read leniently: missing or not a string reads as absent.
    if (auto agent = root->optional_object("agent"); agent && *agent) {
      result.agent_id = (*agent)->string_if_present("id");
      result.agent_name = (*agent)->string_if_present("name");
      result.password = (*agent)->string_if_present("shared_token");
    }
  }
  return result;
}

void handle_create_agent_ipc(const App& app, const std::string& args_json, platform::CommandReply reply) {
  auto args = parse_create_agent_args(args_json);
  if (!args) {
    reply.reject(args.error_text());
    return;
  }
  app.runtime().spawn("create_agent_cmd", [app, args = std::move(*args), reply = std::move(reply)](std::stop_token) {
    auto result = create_agent_cmd(app, args);
    if (result) {
      reply.resolve(result->to_json());
    } else {
      reply.reject(result.error_text());
    }
  });
}

Result<void> open_create_agent_window(const App& app) {
  return app.desktop().open_or_focus_window(
      {.label = "create-agent", .title = "Create Agent", .page = "create-agent.html", .width = 440, .height = 460});
}

}  // namespace nestora
