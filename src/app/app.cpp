#include "app/app.h"

#include <algorithm>

#include "platform/desktop.h"
#include "platform/process.h"

namespace nestora {

std::atomic<bool> exit_requested{false};

AppState::AppState(std::string secret) : relay_trust_secret(std::move(secret)) {}
// The header only forward-declares ChildHandle, and unique_ptr needs the full type to delete it,
// so the destructor cannot be defaulted there.
AppState::~AppState() = default;

void AppState::store_supervisor_child(std::unique_ptr<platform::ChildHandle> child) {
  std::unique_ptr<platform::ChildHandle> old;
  {
    std::lock_guard lock(supervisor_mu_);
    old = std::exchange(supervisor_child_, std::move(child));
  }
  // `old` is dropped here, outside the lock; dropping never stops its process.
}

// Moving out leaves the slot null, so a second take returns null and has_supervisor_child turns
// false.
std::unique_ptr<platform::ChildHandle> AppState::take_supervisor_child() {
  std::lock_guard lock(supervisor_mu_);
  return std::move(supervisor_child_);
}

bool AppState::has_supervisor_child() const {
  std::lock_guard lock(supervisor_mu_);
  return supervisor_child_ != nullptr;
}

void AppState::note_supervisor_stop(std::uint32_t pid) {
  std::lock_guard lock(supervisor_mu_);
  stopped_pids_.push_back(pid);
}

bool AppState::supervisor_stop_ordered(std::uint32_t pid) const {
  std::lock_guard lock(supervisor_mu_);
  return std::find(stopped_pids_.begin(), stopped_pids_.end(), pid) != stopped_pids_.end();
}

App::App(Config config, Paths paths, std::shared_ptr<platform::Desktop> desktop, std::string secret)
    : ctx_(std::make_shared<Context>()) {
  ctx_->config = std::move(config);
  ctx_->paths = std::move(paths);
  ctx_->desktop = std::move(desktop);
  ctx_->state = std::make_unique<AppState>(std::move(secret));
}

void App::register_version_menu_item(std::shared_ptr<platform::MenuItem> item) const {
  std::lock_guard lock(ctx_->version_menu_item.mu);
  ctx_->version_menu_item.item = std::move(item);
}

}  // namespace nestora
