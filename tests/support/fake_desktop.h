// A recording desktop for unit tests: remembers every dialog, clipboard write, URL, window,
// exit and menu it was asked for, and answers questions from a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace nestora::support {

class FakeMenuItem final : public platform::MenuItem {
 public:
  FakeMenuItem(platform::MenuItemSpec spec) : spec_(std::move(spec)), text_(spec_.label) {}
  const std::string& id() const override { return spec_.id; }
  std::string text() const override;
  Result<void> set_text(const std::string& text) override;
  const platform::MenuItemSpec& spec() const { return spec_; }
  // The next set_text calls fail with this text.
  void fail_set_text(std::optional<std::string> error);
  std::vector<std::string> texts_set() const;

 private:
  platform::MenuItemSpec spec_;
  mutable std::mutex mu_;
  std::string text_;
  std::vector<std::string> history_;
  std::optional<std::string> fail_;
};

class FakeDesktop final : public platform::Desktop {
 public:
  // Runs the setup handler at once and returns 0; events are driven by the test.
  Result<int> run(platform::RunHandlers handlers) override;
  // Runs the closure at once, on the caller's thread.
  void post(std::function<void()> fn) override { fn(); }

  Result<std::shared_ptr<platform::MenuItem>> create_menu_item(const platform::MenuItemSpec& spec) override;
  Result<void> build_tray(platform::TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;

  void show_notice(const platform::Notice& notice) override;
  void show_notice_blocking(const platform::Notice& notice) override;
  platform::Answer ask(const platform::Question& question) override;

  Result<void> write_clipboard(const std::string& text) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_or_focus_window(const platform::WindowSpec& spec) override;
  void register_command(const std::string& name, platform::CommandHandler handler) override;

  void exit(int code) override;
  void restart() override;
  std::optional<std::filesystem::path> resource_dir() override;

  // ---- what the test sets ----
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void fail_clipboard(std::optional<std::string> error);
  void fail_open_url(std::optional<std::string> error);
  void fail_open_window(std::optional<std::string> error);
  void queue_answer(platform::Answer a);

  // ---- what the test reads ----
  struct Shown {
    platform::Notice notice;
    bool blocking = false;
  };
  std::vector<Shown> notices() const;
  // Waits (bounded) until `count` notices were shown; returns them.
  std::vector<Shown> wait_for_notices(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<platform::Question> questions() const;
  std::vector<std::string> clipboard() const;
  std::vector<std::string> opened_urls() const;
  std::vector<platform::WindowSpec> windows() const;
  std::vector<int> exits() const;
  int restarts() const;
  // Every tooltip asked for, in order.
  std::vector<std::string> tooltips() const;
  std::optional<platform::TraySpec> tray() const;
  std::shared_ptr<FakeMenuItem> item(const std::string& id) const;
  std::vector<std::string> created_item_ids() const;
  platform::CommandHandler command(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::string> clipboard_error_, open_url_error_, open_window_error_;
  std::deque<platform::Answer> answers_;
  std::vector<Shown> notices_;
  std::vector<platform::Question> questions_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> urls_;
  std::vector<platform::WindowSpec> windows_;
  std::vector<int> exits_;
  int restarts_ = 0;
  std::vector<std::string> tooltips_;
  std::optional<platform::TraySpec> tray_;
  std::vector<std::shared_ptr<FakeMenuItem>> items_;
  std::map<std::string, platform::CommandHandler> commands_;
};

}  // namespace nestora::support
