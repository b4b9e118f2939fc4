// The application handle every task receives: a cheap copy of a shared pointer to the one
// context of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/self_updater.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/runtime.h"

namespace nestora {

namespace platform {
class Desktop;
class MenuItem;
class ChildHandle;
}  // namespace platform

// Set immediately before every exit the program orders; never reset. Exit requests are
// vetoed while it is false.
extern std::atomic<bool> exit_requested;

class AppState {
 public:
  explicit AppState(std::string secret);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // 64 lowercase hex characters; fixed for the life of the process. Never logged or stored.
  const std::string relay_trust_secret;

  // The running supervisor. The mutex is held only to store, replace or take the handle.
  // Storing drops an earlier handle, which does not stop its process.
  void store_supervisor_child(std::unique_ptr<platform::ChildHandle> child);
  std::unique_ptr<platform::ChildHandle> take_supervisor_child();
  bool has_supervisor_child() const;

  // The shell itself stops the child with this pid (recorded before the stop begins), so its
  // end is no surprise.
  void note_supervisor_stop(std::uint32_t pid);
  bool supervisor_stop_ordered(std::uint32_t pid) const;
  // True the first time only: the user hears once that the supervisor ended at its start.
  bool first_early_exit_report() { return !early_exit_reported_.exchange(true); }

 private:
  std::atomic<bool> early_exit_reported_{false};
  std::vector<std::uint32_t> stopped_pids_;  // guarded by supervisor_mu_
  mutable std::mutex supervisor_mu_;
  std::unique_ptr<platform::ChildHandle> supervisor_child_;
};

// The tray's version item, kept by the setup step and relabelled by the version label code.
// One mutex guards the slot and the item's text; `item` is null until the tray is built.
struct VersionMenuItem {
  std::mutex mu;
  std::shared_ptr<platform::MenuItem> item;
  // The services' version as the control plane last gave it; empty before its first answer
  // and whenever it does not answer. The label code reads the services-version file only
  // while this is empty, so a refresh never undoes what the control plane said.
  std::optional<std::string> polled_services_version;
};

class App {
 public:
  struct Context {
    Config config;
    Paths paths;
    std::shared_ptr<platform::Desktop> desktop;
    std::unique_ptr<AppState> state;
    Runtime runtime;
    VersionMenuItem version_menu_item;
    // The installer-based self-updater, or why there is none on this run.
    std::shared_ptr<SelfUpdater> self_updater;
    std::string self_updater_unavailable = "no self-updater on this build";
  };

  App(Config config, Paths paths, std::shared_ptr<platform::Desktop> desktop, std::string secret);

  AppState& state() const { return *ctx_->state; }
  const Config& config() const { return ctx_->config; }
  const Paths& paths() const { return ctx_->paths; }
  platform::Desktop& desktop() const { return *ctx_->desktop; }
  Runtime& runtime() const { return ctx_->runtime; }
  Sleeper& sleeper() const { return ctx_->runtime.sleeper(); }

  // Called by the setup step once the version item exists.
  void register_version_menu_item(std::shared_ptr<platform::MenuItem> item) const;
  // Lock its `mu` to read or relabel the item.
  VersionMenuItem& version_menu_item() const { return ctx_->version_menu_item; }

  // Set once at start-up, before any task runs.
  void set_self_updater(std::shared_ptr<SelfUpdater> updater) const { ctx_->self_updater = std::move(updater); }
  void set_self_updater_unavailable(std::string why) const { ctx_->self_updater_unavailable = std::move(why); }
  // The self-updater, or an error saying why this run cannot update itself.
  Result<SelfUpdater*> self_updater() const {
    if (ctx_->self_updater) return ctx_->self_updater.get();
    return Error{ctx_->self_updater_unavailable};
  }

 private:
  std::shared_ptr<Context> ctx_;
};

}  // namespace nestora
