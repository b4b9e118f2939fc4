// A recording desktop for unit tests: remembers every dialog, clipboard write, URL, window,
// exit and menu it was asked for, and answers questions from a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace nestora::support {

// The base's menu item, which remembers every text set and can be made to refuse one.
class FakeMenuItem final : public platform::MenuItem {
 public:
  FakeMenuItem(platform::MenuItemSpec spec) : MenuItem(std::move(spec)) {}
  Result<void> set_text(const std::string& text) override;
  // The next set_text calls fail with this text.
  void fail_set_text(std::optional<std::string> error);
  std::vector<std::string> texts_set() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> history_;
  std::optional<std::string> fail_;
};

// Derived from the real base, so the rules every desktop keeps (exit veto, command replies,
// open-once windows, post-and-wait) are the ones under test here too.
//
// Implements: recording of everything asked for, questions answered from a queue, windows
// that close at once when asked (close_window: the user closed it), and two
// loops: by default posted work runs at once on the caller's thread and run() returns after
// the setup step; with use_event_loop(), run() is a real queue on the calling thread.
// Leaves out: any output, and a real restart (it is recorded).
class FakeDesktop final : public platform::Desktop {
 public:
  // The windows go first: they report to this fake's own records.
  ~FakeDesktop() override { close_windows(); }

  Result<std::shared_ptr<platform::MenuItem>> create_menu_item(const platform::MenuItemSpec& spec) override;
  Result<void> build_tray(platform::TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;

  Result<void> write_clipboard(const std::string& text) override;
  Result<void> open_url(const std::string& url) override;
  std::optional<std::filesystem::path> resource_dir() override;

  // ---- what the test sets ----
  // From now on run() runs a real event loop until an exit passes the veto, and post queues.
  void use_event_loop();
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void fail_clipboard(std::optional<std::string> error);
  void fail_open_url(std::optional<std::string> error);
  void fail_open_window(std::optional<std::string> error);
  void queue_answer(platform::Answer a);

  // ---- what the test does as the desktop would ----
  // A page calls the command `name`.
  void invoke(const std::string& name, const std::string& args, platform::CommandReply reply) {
    invoke_command(name, args, std::move(reply));
  }

  // ---- what the test reads ----
  struct Shown {
    platform::Notice notice;
    bool blocking = false;
  };
  std::vector<Shown> notices() const;
  // Waits (bounded) until `count` notices were shown; returns them.
  std::vector<Shown> wait_for_notices(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<platform::Question> questions() const;
  std::vector<std::string> clipboard() const;
  std::vector<std::string> opened_urls() const;
  // Windows built, and the specs of opens that focused one already open.
  std::vector<platform::WindowSpec> windows() const;
  std::vector<platform::WindowSpec> focused() const;
  // The events the base gave the window last built under `label` (empty when none was).
  platform::WindowEvents window_events(const std::string& label) const;
  // Windows built and not destroyed yet.
  int live_windows() const;
  // Exits and restarts that passed the veto.
  std::vector<int> exits() const;
  int restarts() const;
  // Every tooltip asked for, in order.
  std::vector<std::string> tooltips() const;
  std::optional<platform::TraySpec> tray() const;
  std::shared_ptr<FakeMenuItem> item(const std::string& id) const;
  std::vector<std::string> created_item_ids() const;
  // Calls the registered command through the base (empty when none is registered).
  platform::CommandHandler command(const std::string& name);

 protected:
  void loop_impl() override;
  void quit_loop_impl(int code, bool restart) override;
  void post_impl(std::function<void()> fn) override;
  void show_notice_impl(const platform::Notice& notice, std::function<void()> closed) override;
  void ask_impl(const platform::Question& question, std::function<void(platform::Answer)> answered) override;
  Result<std::unique_ptr<platform::DesktopWindow>> make_window_impl(const platform::WindowSpec& spec,
                                                                    platform::WindowEvents events) override;
  Result<void> restart_impl() override { return ok(); }

 private:
  class Window;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool event_loop_ = false;
  bool ending_ = false;
  std::deque<std::function<void()>> queue_;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::string> clipboard_error_, open_url_error_, open_window_error_;
  std::deque<platform::Answer> answers_;
  std::vector<Shown> notices_;
  std::vector<platform::Question> questions_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> urls_;
  std::vector<platform::WindowSpec> windows_;
  std::vector<platform::WindowSpec> focused_;
  std::map<std::string, platform::WindowEvents> window_events_;
  int live_windows_ = 0;
  std::vector<int> exits_;
  int restarts_ = 0;
  std::vector<std::string> tooltips_;
  std::optional<platform::TraySpec> tray_;
  std::vector<std::shared_ptr<FakeMenuItem>> items_;
};

}  // namespace nestora::support
