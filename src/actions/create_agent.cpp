#include "actions/create_agent.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "actions/local_post.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "platform/http.h"

namespace nestora {

namespace {

// Bigger than any name, password or prompt a person types; a larger argument text is refused
// before it is parsed.
constexpr std::size_t kMaxArgsBytes = std::size_t{1} << 20;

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
  // The values come from the worker: never let a stray byte make the answer fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<CreateAgentArgs> parse_create_agent_args(const std::string& args_json) {
  if (args_json.size() > kMaxArgsBytes) return Error{"invalid arguments for create_agent_cmd: longer than 1 MiB"};
  auto doc = json::Document::parse(args_json);
  if (!doc) return wrap("invalid arguments for create_agent_cmd", doc.error());
  auto root = doc->root();
  if (!root) return wrap("invalid arguments for create_agent_cmd", root.error());
  CreateAgentArgs args;
  for (auto [key, out] : {std::pair{"name", &args.name}, std::pair{"systemPrompt", &args.system_prompt},
                          std::pair{"password", &args.password}}) {
    auto value = root->string(key);
    if (!value) return wrap("invalid arguments for create_agent_cmd", value.error());
    *out = std::move(*value);
  }
  return args;
}

Result<CreateAgentResult> create_agent_cmd(const App& app, const CreateAgentArgs& args) {
  // What the user typed goes to the worker as JSON text, which must be UTF-8: say which
  // field is wrong rather than send something else.
  for (auto [field, value] : {std::pair{"name", &args.name}, std::pair{"systemPrompt", &args.system_prompt},
                              std::pair{"password", &args.password}}) {
    if (!text::is_valid_utf8(*value)) {
      return Error{std::string("invalid arguments for create_agent_cmd: ") + field + " is not valid UTF-8"};
    }
  }
  auto name = text::trim(args.name);
  if (name.empty()) return CreateAgentResult{false, "name required", {}, {}, {}};

  const std::string& secret = app.state().relay_trust_secret;
  auto password = text::trim(args.password);
  // Members in ascending key order; the password only when one was chosen.
  nlohmann::ordered_json body;
  body["name"] = std::string(name);
  if (!password.empty()) body["shared_token"] = std::string(password);
  body["system_prompt"] = args.system_prompt;

  auto response = post_local_json(app, app.config().worker_url + "/internal/agent/create", body.dump(),
                                  {{"X-ZAV-Relay-Secret", secret, /*secret=*/true}});
  if (!response) return Error{"worker unreachable: " + text::lossy_utf8(response.error_text())};
  if (!response->success()) {
    return CreateAgentResult{
        false, "worker " + http::status_text(response->status) + ": " + text::lossy_utf8(response->body), {}, {}, {}};
  }
  auto doc = json::Document::parse(response->body);
  // The reader's message may quote the body.
  if (!doc) return Error{text::lossy_utf8(doc.error_text())};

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
  // The reply answers once and rejects the call itself if it is dropped unanswered (a task
  // that never ran), so the page never waits for good.
  auto args = parse_create_agent_args(args_json);
  if (!args) {
    reply.reject(text::lossy_utf8(args.error_text()));
    return;
  }
  app.runtime().spawn("create_agent_cmd", [app, args = std::move(*args), reply = std::move(reply)](std::stop_token) {
    // Whatever happens in here, the page's call gets its one answer.
    try {
      auto result = create_agent_cmd(app, args);
      if (result) {
        reply.resolve(result->to_json());
      } else {
        reply.reject(result.error_text());
      }
    } catch (const std::exception& e) {
      reply.reject(text::lossy_utf8(e.what()));
    } catch (...) {
      reply.reject("create_agent_cmd failed");
    }
  });
}

Result<void> open_create_agent_window(const App& app) {
  // The fields and the command are what a desktop without a web view asks for instead of
  // showing the page; the members are the page's argument object.
  constexpr int kWidth = 440, kHeight = 460;
  return app.desktop().open_or_focus_window(
      {.label = "create-agent",
       .title = "Create Agent",
       .page = "create-agent.html",
       .width = kWidth,
       .height = kHeight,
       .command = "create_agent_cmd",
       .fields = {{"name", "Name", ""},
                  {"password", "Password", "optional — leave blank to auto-generate"},
                  {"systemPrompt", "System prompt", "SOUL.md"}}});
}

}  // namespace nestora
