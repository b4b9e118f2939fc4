// create_agent_cmd, the one command the shell's pages may call, and the create-agent
// window that hosts the page.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "core/result.h"
#include "platform/desktop.h"

namespace nestora {

struct CreateAgentArgs {
  std::string name;
  std::string system_prompt;
  std::string password;
};

struct CreateAgentResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> password;
  // {"ok":…,"error":…,"agent_id":…,"agent_name":…,"password":…}, absent values as null.
  std::string to_json() const;
};

// The bridge's own check: an object whose `name`, `systemPrompt` and `password` are all
// strings. The error is the rejection text.
Result<CreateAgentArgs> parse_create_agent_args(const std::string& args_json);

// Asks the worker to create the agent. An Error is a rejection of the call; a failure the
// worker reports comes back as a result with `ok` false.
Result<CreateAgentResult> create_agent_cmd(const App& app, const CreateAgentArgs& args);

// The IPC entry: checks the arguments, then runs the command as its own task and answers
// through `reply`.
void handle_create_agent_ipc(const App& app, const std::string& args_json, platform::CommandReply reply);

// "Create Agent…": opens the window, or focuses the one already open.
Result<void> open_create_agent_window(const App& app);

}  // namespace nestora
