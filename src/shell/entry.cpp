#include "shell/entry.h"

#include <array>
#include <cstdio>

#include "actions/create_agent.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/console.h"
#include "platform/http.h"
#include "platform/log_files.h"
#include "platform/os.h"
#include "shell/setup.h"
#include "supervisor/supervisor.h"
#include "update/installer_self_updater.h"

namespace nestora {

Result<std::string> generate_relay_trust_secret() {
  std::array<unsigned char, 32> bytes{};
  if (auto r = platform::os_random(bytes); !r) return r.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool exit_request_allowed() { return exit_requested.load(std::memory_order_seq_cst); }

void ordered_exit(const App& app) {
  exit_requested.store(true, std::memory_order_seq_cst);
  shutdown_supervisor(app);
  app.desktop().exit(0);
}

void ctrl_c_handler(const App& app, std::stop_token stop) {
  auto waiter = platform::InterruptWaiter::open();
  if (!waiter) {
    logging::warn("ctrl_c handler failed to register", {logging::field("err", waiter.error_text())});
    return;
  }
  auto got = waiter->wait(stop);
  if (!got) return;  // the shell is ending by another way
  // Logging never waits for the console or the disk, so these records cannot hold up the
  // supervisor's shutdown that follows.
  if (*got == platform::Interrupt::CtrlC) {
    logging::info("received ctrl_c — shutting down");
  } else {
    // A sign-out or a service manager: the same ordered exit, so the backend goes down too.
    logging::info("received termination signal — shutting down",
                  {logging::field("signal", platform::interrupt_name(*got))});
  }
  ordered_exit(app);
}

void register_ipc_commands(const App& app) {
  app.desktop().register_command("create_agent_cmd", [app](const std::string& args, platform::CommandReply reply) {
    handle_create_agent_ipc(app, args, std::move(reply));
  });
}

namespace {

// A failed start. A desktop program has no console, so besides the log and standard error
// the user gets a dialog saying why, before the process ends.
[[noreturn]] void fatal(platform::Desktop* desktop, const Config& config, const Paths& paths, const std::string& text,
                        bool logged = true) {
  if (logged) {
    logging::error("fatal", {logging::field("err", text)});
    logging::shutdown();
  }
  // Not stdout: a console nobody reads would hold the exit there.
  platform::write_console(stderr, "nestora-desktop: fatal: " + text + "\n");
  if (desktop != nullptr) {
    std::string message = config.product_name + " could not start:\n" + text;
    if (auto dir = paths.data_dir(); logged && dir) message += "\n\nThe log in " + path_to_utf8(*dir) + " has the details.";
    desktop->show_fatal_error({config.product_name, message, platform::DialogKind::Error}, config.fatal_dialog_limit);
  }
  std::_Exit(1);
}

}  // namespace

int run_shell(std::shared_ptr<platform::Desktop> desktop, const Config& config, const Paths& paths,
              const std::optional<std::string>& desktop_fallback) {
  platform::Desktop* const shown = desktop.get();  // kept alive by the App until the process ends
  if (auto r = logging::setup(config, paths, platform::log_file_system()); !r) {
    fatal(shown, config, paths, r.error_text(), /*logged=*/false);
  }
  if (desktop_fallback) {
    logging::warn("display unavailable; the tray runs on the console", {logging::field("err", *desktop_fallback)});
  }
  auto secret = generate_relay_trust_secret();
  if (!secret) fatal(shown, config, paths, "OS RNG unavailable");
  logging::register_secret(*secret);
  if (!desktop) fatal(nullptr, config, paths, "the application could not be built: no desktop backend");

  App app(config, paths, std::move(desktop), std::move(*secret));
  install_self_updater(app);
  register_ipc_commands(app);

  platform::RunHandlers handlers;
  handlers.on_ready = [app]() -> Result<void> {
    NESTORA_TRY_VOID(setup_step(app));
    remove_previous_release(app);
    return ok();
  };
  handlers.on_exit_requested = [](int) { return exit_request_allowed(); };
  handlers.on_exit = [app](int) {
    shutdown_supervisor(app);
    // Bounded: a restart replaces the process from inside the loop, without returning here.
    logging::flush();
  };
  handlers.on_lost = [app](const std::string& why) {
    // The display closed under the tray: the loop is gone, but the ordered exit still
    // runs, and the log says why the tray ended.
    logging::error("display connection lost — shutting down", {logging::field("err", why)});
    exit_requested.store(true, std::memory_order_seq_cst);
    shutdown_supervisor(app);
    logging::shutdown();
  };
  auto code = app.desktop().run(std::move(handlers));
  if (!code) fatal(shown, config, paths, code.error_text());

  // Tasks observe the runtime's stop token in every wait; give them a moment to end cleanly.
  app.runtime().shutdown(app.config().task_stop_grace);
  return *code;
}

}  // namespace nestora
