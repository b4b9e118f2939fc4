/*
 * Plays the desktop for tests: it records what it is asked to do and answers with results the
 * tests set beforehand. One mutex guards the desktop's records, queue and preset errors, while
 * each menu item has its own. Callbacks run with that mutex released, so they may call back into
 * the desktop. Posted functions run at once on the caller's thread, unless use_event_loop() was
 * called; then they queue up for the thread inside loop_impl. The getters return copies, which
 * stay valid while other threads go on recording.
 */
#include "support/fake_desktop.h"

namespace nestora::support {

// A preset error returns before anything changes, so neither the history nor the item's text shows
// the failed call. The base class is called after the lock is released.
Result<void> FakeMenuItem::set_text(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (fail_) return Error{*fail_};
    history_.push_back(text);
  }
  return MenuItem::set_text(text);
}

// The error stays in force for every later set_text until an empty optional clears it.
void FakeMenuItem::fail_set_text(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

std::vector<std::string> FakeMenuItem::texts_set() const {
  std::lock_guard lock(mu_);
  return history_;
}

// Call this before the loop is entered and before work is posted: without it loop_impl returns at
// once and post_impl runs its function directly.
void FakeDesktop::use_event_loop() {
  std::lock_guard lock(mu_);
  event_loop_ = true;
}

void FakeDesktop::loop_impl() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      if (!event_loop_) return;
      cv_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      // Ending wins over waiting work: functions still queued when the loop is told to quit are
      // never run.
      if (ending_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, since the function may itself post more work or quit the loop, and
    // both take the same mutex.
    fn();
  }
}

void FakeDesktop::quit_loop_impl(int code, bool restart) {
  std::lock_guard lock(mu_);
  if (restart) {
    // A restart is only counted; its exit code is not recorded.
    ++restarts_;
  } else {
    exits_.push_back(code);
  }
  ending_ = true;
  cv_.notify_all();
}

void FakeDesktop::post_impl(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (event_loop_) {
      queue_.push_back(std::move(fn));
      cv_.notify_all();
      return;
    }
  }
  fn();
}

Result<std::shared_ptr<platform::MenuItem>> FakeDesktop::create_menu_item(const platform::MenuItemSpec& spec) {
  auto item = std::make_shared<FakeMenuItem>(spec);
  std::lock_guard lock(mu_);
  // The list and the caller share the item, so a test can fetch it later through item() and read
  // the texts it was given.
  items_.push_back(item);
  return std::shared_ptr<platform::MenuItem>(item);
}

Result<void> FakeDesktop::build_tray(platform::TraySpec spec) {
  std::lock_guard lock(mu_);
  tray_ = std::move(spec);
  return ok();
}

void FakeDesktop::set_tray_tooltip(std::string text) {
  std::lock_guard lock(mu_);
  tooltips_.push_back(std::move(text));
}

void FakeDesktop::show_notice_impl(const platform::Notice& notice, std::function<void()> closed) {
  {
    std::lock_guard lock(mu_);
    // Besides the notice, this keeps whether the caller passed a callback for its closing.
    notices_.push_back({notice, closed != nullptr});
    // Wakes wait_for_notices, which waits on the same condition variable as the event loop. That
    // is why notify_all is used: a single wake-up could go to the wrong waiter.
    cv_.notify_all();
  }
  // The notice counts as closed at once, so the callback runs before this call returns.
  if (closed) closed();
}

void FakeDesktop::ask_impl(const platform::Question& question, std::function<void(platform::Answer)> answered) {
  // The answer when none is queued. Queued answers are used up in order: after Cancel is queued
  // once, the first question takes it and later ones fall back to this value.
  platform::Answer a = platform::Answer::Cancel;
  {
    std::lock_guard lock(mu_);
    questions_.push_back(question);
    cv_.notify_all();
    if (!answers_.empty()) {
      a = answers_.front();
      answers_.pop_front();
    }
  }
  answered(a);
}

Result<void> FakeDesktop::write_clipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  if (clipboard_error_) return Error{*clipboard_error_};
  clipboard_.push_back(text);
  return ok();
}

Result<void> FakeDesktop::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  if (open_url_error_) return Error{*open_url_error_};
  urls_.push_back(url);
  return ok();
}

// A window that records being focused and is gone as soon as it is asked to close.
class FakeDesktop::Window final : public platform::DesktopWindow {
 public:
  Window(FakeDesktop& desktop, platform::WindowSpec spec, platform::WindowEvents events)
      : desktop_(desktop), spec_(std::move(spec)), events_(std::move(events)) {
    ++desktop_.live_windows_;  // under the desktop's lock, taken by make_window_impl
  }
  // Takes the desktop's lock, which is not recursive, so a window must not be destroyed by a
  // thread that already holds it. The desktop must also outlive its windows.
  ~Window() override {
    std::lock_guard lock(desktop_.mu_);
    --desktop_.live_windows_;
  }
  Result<void> focus() override {
    std::lock_guard lock(desktop_.mu_);
    desktop_.focused_.push_back(spec_);
    return ok();
  }
  void close() override {
    // Last: the desktop may let go of this window inside the call.
    auto closed = events_.closed;
    // Called through the local copy, which survives even if this window is destroyed during the
    // call. No member may be used after it.
    if (closed) closed();
  }

 private:
  FakeDesktop& desktop_;
  platform::WindowSpec spec_;
  platform::WindowEvents events_;
};

Result<std::unique_ptr<platform::DesktopWindow>> FakeDesktop::make_window_impl(const platform::WindowSpec& spec,
                                                                               platform::WindowEvents events) {
  std::lock_guard lock(mu_);
  if (open_window_error_) return Error{*open_window_error_};
  windows_.push_back(spec);
  // Copied before `events` is moved into the window, so a test can fire the events itself. A
  // second window with the same label replaces the entry.
  window_events_[spec.label] = events;
  return std::unique_ptr<platform::DesktopWindow>(std::make_unique<Window>(*this, spec, std::move(events)));
}

std::optional<std::filesystem::path> FakeDesktop::resource_dir() {
  std::lock_guard lock(mu_);
  return resource_dir_;
}

void FakeDesktop::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mu_);
  resource_dir_ = std::move(dir);
}
void FakeDesktop::fail_clipboard(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  clipboard_error_ = std::move(error);
}
void FakeDesktop::fail_open_url(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  open_url_error_ = std::move(error);
}
void FakeDesktop::fail_open_window(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  open_window_error_ = std::move(error);
}
void FakeDesktop::queue_answer(platform::Answer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(a);
}

std::vector<FakeDesktop::Shown> FakeDesktop::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::vector<FakeDesktop::Shown> FakeDesktop::wait_for_notices(std::size_t count,
                                                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // A timeout is not reported: the notices so far are returned, and the caller has to check their
  // number.
  cv_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
  return notices_;
}

std::vector<platform::Question> FakeDesktop::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}
std::vector<std::string> FakeDesktop::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::vector<std::string> FakeDesktop::opened_urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}
std::vector<platform::WindowSpec> FakeDesktop::windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}
std::vector<platform::WindowSpec> FakeDesktop::focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}
platform::WindowEvents FakeDesktop::window_events(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = window_events_.find(label);
  // An unknown label gives empty events, so check a callback before calling it.
  return it == window_events_.end() ? platform::WindowEvents{} : it->second;
}
int FakeDesktop::live_windows() const {
  std::lock_guard lock(mu_);
  return live_windows_;
}
std::vector<int> FakeDesktop::exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}
int FakeDesktop::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}
std::vector<std::string> FakeDesktop::tooltips() const {
  std::lock_guard lock(mu_);
  return tooltips_;
}
std::optional<platform::TraySpec> FakeDesktop::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}
std::shared_ptr<FakeMenuItem> FakeDesktop::item(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (auto& i : items_) {
    // The first item created with this id wins; with no match the result is null.
    if (i->id() == id) return i;
  }
  return nullptr;
}
std::vector<std::string> FakeDesktop::created_item_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (auto& i : items_) ids.push_back(i->id());
  return ids;
}
platform::CommandHandler FakeDesktop::command(const std::string& name) {
  if (!has_command(name)) return {};
  // The handler holds a plain pointer to this desktop and must not be called after it is gone.
  return [self = this, name](const std::string& args, platform::CommandReply reply) {
    self->invoke_command(name, args, std::move(reply));
  };
}

}  // namespace nestora::support
