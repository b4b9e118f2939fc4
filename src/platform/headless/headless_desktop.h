// The console desktop: the tray menu printed on standard output and chosen on standard
// input, dialogs printed, questions answered on standard input. For servers, CI and
// sessions without a display.
//
// Implements: the event loop (a queue on the main thread), the tray menu as a numbered list
// (the tooltip as a status line), notices and questions on the console, a window as a form
// of its spec's fields sent to its command, a JSON line as a call of the registered command,
// open_url through the system's opener, restart through the OS layer.
// Leaves out: an icon, hover and click events (showing the menu is the one tray event), a
// real clipboard (the text is printed), pages (a window without form fields cannot open),
// accelerators (printed, not bound), a failed start's dialog (the shell says it on standard
// error).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/desktop.h"

namespace nestora::platform {

class HeadlessDesktop final : public Desktop, public std::enable_shared_from_this<HeadlessDesktop> {
 public:
  // `in` is read for choices and answers (nothing: no console input); `out` receives the
  // menu, notices and prompts. Neither is closed here.
  explicit HeadlessDesktop(std::FILE* in = stdin, std::FILE* out = stdout);
  ~HeadlessDesktop() override;

  Result<std::shared_ptr<MenuItem>> create_menu_item(const MenuItemSpec& spec) override;
  Result<void> build_tray(TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;

  Result<void> write_clipboard(const std::string& text) override;
  Result<void> open_url(const std::string& url) override;

  // The longest console line taken; a longer one is refused as soon as it passes this.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

 protected:
  Result<void> start_impl() override;
  void loop_impl() override;
  void quit_loop_impl(int code, bool restart) override;
  void stop_impl() override;
  void post_impl(std::function<void()> fn) override;
  void show_notice_impl(const Notice& notice, std::function<void()> closed) override;
  void ask_impl(const Question& question, std::function<void(Answer)> answered) override;
  Result<std::unique_ptr<DesktopWindow>> make_window_impl(const WindowSpec& spec, WindowEvents events) override;

 private:
  struct Form;
  class FormWindow;

  void print(const std::string& text);
  void print_menu();
  void route_line(ConsoleLine line);
  void handle_line(std::string line);
  void call_command(const std::string& name, const std::string& args);
  void form_answer(ConsoleLine line);
  void finish_form();
  void close_form();
  void close_input();
  void stop_reader();

  std::FILE* in_;
  std::FILE* out_;
  std::mutex out_mu_;

  // Event loop.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;

  // Tray (main thread).
  std::optional<TraySpec> tray_;

  // Standard input. Lines are routed on the main thread, in the order they were typed: first
  // to the open form while it still lacks answers (it claims them when it opens, so answers
  // typed ahead reach it too), then to the questions waiting for a line, oldest first, else
  // to the menu.
  bool input_closed_ = false;
  std::unique_ptr<Form> form_;
  std::deque<std::function<void(Answer)>> questions_;
  std::jthread reader_;

  // The tooltip shown as a console status line.
  std::mutex tip_mu_;
  std::optional<std::string> built_tooltip_;  // set once the tray exists
  bool tip_on_screen_ = false;
  std::optional<std::chrono::steady_clock::time_point> tip_printed_at_;
};

}  // namespace nestora::platform
