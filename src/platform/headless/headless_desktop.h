// The console desktop: the tray menu printed on standard output and chosen on standard
// input, dialogs printed, questions answered on standard input. For servers, CI and
// sessions without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/desktop.h"

namespace nestora::platform {

class HeadlessDesktop final : public Desktop, public std::enable_shared_from_this<HeadlessDesktop> {
 public:
  // `in_fd` is read for choices and answers; `out` receives the menu, notices and prompts.
  HeadlessDesktop(std::string product_name, int in_fd = 0, std::FILE* out = stdout);
  ~HeadlessDesktop() override;

  Result<int> run(RunHandlers handlers) override;
  void post(std::function<void()> fn) override;

  Result<std::shared_ptr<MenuItem>> create_menu_item(const MenuItemSpec& spec) override;
  Result<void> build_tray(TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;

  void show_notice(const Notice& notice) override;
  void show_notice_blocking(const Notice& notice) override;
  Answer ask(const Question& question) override;

  Result<void> write_clipboard(const std::string& text) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_or_focus_window(const WindowSpec& spec) override;
  void register_command(const std::string& name, CommandHandler handler) override;

  void exit(int code) override;
  void restart() override;
  std::optional<std::filesystem::path> resource_dir() override;

  // Asks for one line of text on the console (task threads only). Nothing at end of input;
  // a line over the bound reads as empty.
  std::optional<std::string> read_line(const std::string& prompt);

  // The longest console line taken; a longer one is refused as soon as it passes this.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

  std::string clipboard_text() const;

 private:
  void print(const std::string& text);
  void print_menu();
  using Line = text::LineSplitter::Line;
  void route_line(Line line);
  void handle_line(std::string line);
  void close_input();
  void reader_loop();
  std::optional<Line> take_form_answer(const std::string& prompt);
  void run_form(const std::string& title, CommandHandler handler);
  void dispatch_command(const CommandHandler& handler, const std::string& args);
  void request_exit(int code, bool restart);

  std::string product_;
  // The program's path as it was at start: after the self-updater swapped the installation,
  // /proc/self/exe names the old file, now kept aside, while this path holds the new one.
  std::string restart_path_;
  int in_fd_;
  std::FILE* out_;
  std::mutex out_mu_;

  // Event loop.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
  RunHandlers handlers_;

  // Tray.
  std::optional<TraySpec> tray_;
  std::map<std::string, CommandHandler> commands_;

  // Standard input. Lines are routed on the main thread, in the order they were typed: first
  // to the open form while it still lacks answers (it claims them when it opens, so answers
  // typed ahead reach it too), then to whoever waits for a line (a question), else to the
  // menu.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  int form_needs_ = 0;
  std::deque<Line> form_answers_;
  int waiting_readers_ = 0;
  std::deque<Line> answers_;
  bool input_closed_ = false;
  std::thread reader_;
  int wake_fd_ = -1;

  mutable std::mutex clip_mu_;
  std::string clipboard_;
  // The tooltip shown as a console status line.
  std::mutex tip_mu_;
  std::optional<std::string> built_tooltip_;  // set once the tray exists
  bool tip_on_screen_ = false;
  std::optional<std::chrono::steady_clock::time_point> tip_printed_at_;

  std::mutex window_mu_;
  bool window_open_ = false;
};

}  // namespace nestora::platform
