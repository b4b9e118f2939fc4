// The console desktop; what it implements and what it leaves out heads headless_desktop.h.
#include "platform/headless/headless_desktop.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/os.h"
#include "platform/target.h"

namespace nestora::platform {

namespace {

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::string prompt_for(const FormField& field) {
  return field.label + (field.hint.empty() ? "" : " (" + field.hint + ")") + ": ";
}

Answer parse_answer(const ConsoleLine& line) {
  std::string a = trim(line.text);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (a == "y" || a == "yes") return Answer::Yes;
  if (a == "n" || a == "no") return Answer::No;
  return Answer::Cancel;
}

constexpr const char* kLineTooLong = "input line longer than 1 MiB: ignored\n";

}  // namespace

// The open window: its fields asked one after the other, answered from the lines it claimed.
struct HeadlessDesktop::Form {
  WindowSpec spec;
  WindowEvents events;
  std::vector<ConsoleLine> answers;
  bool complete() const { return answers.size() >= spec.fields.size(); }
};

// The form as the desktop's window registry holds it. The form itself goes once its answers
// are read; the window stays open until its command has answered.
class HeadlessDesktop::FormWindow final : public DesktopWindow {
 public:
  FormWindow(HeadlessDesktop& desktop, std::string title) : desktop_(desktop), title_(std::move(title)) {}
  Result<void> focus() override {
    desktop_.print("[" + title_ + "] already open: answer its questions below\n");
    return ok();
  }
  void close() override { desktop_.close_form(); }

 private:
  HeadlessDesktop& desktop_;
  std::string title_;
};

HeadlessDesktop::HeadlessDesktop(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

HeadlessDesktop::~HeadlessDesktop() { stop_reader(); }

void HeadlessDesktop::print(const std::string& text) {
  std::lock_guard lock(out_mu_);
  write_console(out_, text);
}

// ---------------------------------------------------------------- the loop

Result<void> HeadlessDesktop::start_impl() {
  reader_ = std::jthread([this](std::stop_token stop) {
    auto console = ConsoleReader::open(in_, kMaxLineBytes);
    if (!console) {
      if (in_ != nullptr) print(console.error_text() + ": console input is not read\n");
      post([this] { close_input(); });
      return;
    }
    while (auto line = console->next(stop)) {
      post([this, l = std::move(*line)]() mutable { route_line(std::move(l)); });
    }
    // End of input answers every question with Cancel; the shell itself keeps running until
    // Quit, an interrupt or a signal. Queued behind the last lines, so they are still routed
    // first.
    if (!stop.stop_requested()) post([this] { close_input(); });
  });
  return ok();
}

void HeadlessDesktop::loop_impl() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (ending_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessDesktop::quit_loop_impl(int, bool) {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
}

void HeadlessDesktop::stop_impl() {
  // Release anyone still waiting for a line, and stop reading.
  close_input();
  stop_reader();
}

void HeadlessDesktop::stop_reader() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

void HeadlessDesktop::post_impl(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

// ---------------------------------------------------------------- tray

Result<std::shared_ptr<MenuItem>> HeadlessDesktop::create_menu_item(const MenuItemSpec& spec) {
  if (spec.id.empty()) return Error{"menu item without an id"};
  return std::make_shared<MenuItem>(spec);
}

Result<void> HeadlessDesktop::build_tray(TraySpec spec) {
  if (spec.menu.empty()) return Error{"tray menu is empty"};
  {
    std::lock_guard lock(tip_mu_);
    built_tooltip_ = spec.tooltip;
  }
  tray_ = std::move(spec);
  // The console has no icon to hover; showing the menu is the tray event.
  if (tray_->on_tray_event) tray_->on_tray_event(TrayEventKind::MenuShown);
  print_menu();
  return ok();
}

void HeadlessDesktop::set_tray_tooltip(std::string text) {
  // The console has no tooltip, so a changed one becomes a status line. On a terminal it is
  // drawn in place with the cursor left at its start, so whatever is printed next simply
  // writes over it. Into a file or a pipe it goes as plain lines, at most one every few
  // seconds, so a log of the console stays readable.
  using namespace std::chrono_literals;
  std::lock_guard lock(tip_mu_);
  if (!built_tooltip_) return;
  const bool restored = text == *built_tooltip_;
  if (is_terminal(out_)) {
    if (restored) {
      if (tip_on_screen_) print("\r\033[K");
      tip_on_screen_ = false;
    } else {
      print("\r\033[K" + text + "\r");
      tip_on_screen_ = true;
    }
    return;
  }
  if (restored) {
    tip_printed_at_.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (tip_printed_at_ && now - *tip_printed_at_ < 3s) return;
  tip_printed_at_ = now;
  print(text + "\n");
}

void HeadlessDesktop::print_menu() {
  if (!tray_) return;
  std::string s = "\n" + tray_->tooltip + "\n";
  int number = 0;
  for (const auto& entry : tray_->menu) {
    if (entry.is_separator()) {
      s += "     ────────────────\n";
      continue;
    }
    const MenuItem* item = entry.item.get();
    ++number;
    std::string line = "  " + std::to_string(number) + (number < 10 ? "  " : " ") + item->text();
    line += "  [" + item->id() + "]";
    if (!item->spec().enabled) line += "  (disabled)";
    if (item->spec().accelerator) line += "  " + *item->spec().accelerator;
    s += line + "\n";
  }
  s += "choose a number or an id (empty line: show the menu again)\n";
  print(s);
}

// ---------------------------------------------------------------- console lines

void HeadlessDesktop::route_line(ConsoleLine line) {
  if (line.too_long) print(kLineTooLong);
  if (form_ && !form_->complete()) {
    form_answer(std::move(line));
    return;
  }
  if (!questions_.empty()) {
    auto answered = std::move(questions_.front());
    questions_.pop_front();
    answered(parse_answer(line));
    return;
  }
  if (!line.too_long) handle_line(std::move(line.text));
}

void HeadlessDesktop::close_input() {
  input_closed_ = true;
  if (form_ && !form_->complete()) {
    print("[" + form_->spec.title + "] closed\n");
    finish_form();
  }
  auto waiting = std::move(questions_);
  questions_.clear();
  for (auto& answered : waiting) answered(Answer::Cancel);
}

void HeadlessDesktop::handle_line(std::string raw) {
  std::string line = trim(raw);
  // A JSON line calls a command, as a page would: the one registered, or the one named
  // before it ("name {...}") when there are several.
  if (!line.empty() && line.front() == '{') {
    auto names = command_names();
    if (names.empty()) {
      print("no command accepts JSON input\n");
    } else if (names.size() > 1) {
      print("more than one command accepts JSON input: type the command's name, a space, then the JSON\n");
    } else {
      call_command(names.front(), line);
    }
    return;
  }
  if (auto space = line.find(' '); space != std::string::npos) {
    const std::string name = line.substr(0, space);
    std::string args = trim(std::string_view(line).substr(space + 1));
    if (!args.empty() && args.front() == '{' && has_command(name)) {
      call_command(name, args);
      return;
    }
  }
  if (!tray_) return;
  if (line.empty() || line == "menu" || line == "?") {
    if (tray_->on_tray_event) tray_->on_tray_event(TrayEventKind::MenuShown);
    print_menu();
    return;
  }
  const MenuItem* chosen = nullptr;
  int number = 0;
  for (const auto& entry : tray_->menu) {
    if (entry.is_separator()) continue;
    const MenuItem* item = entry.item.get();
    ++number;
    if (line == item->id() || line == std::to_string(number)) chosen = item;
  }
  if (chosen == nullptr) {
    print("unknown choice: " + text::lossy_utf8(line) + "\n");
    return;
  }
  if (!chosen->spec().enabled) return;  // a disabled item sends no event
  if (tray_->on_menu_event) tray_->on_menu_event(chosen->id());
}

void HeadlessDesktop::call_command(const std::string& name, const std::string& args) {
  auto self = shared_from_this();
  invoke_command(name, args,
                 CommandReply([self, name](std::string json) { self->print(name + " result: " + json + "\n"); },
                              [self, name](std::string err) {
                                self->print(name + " rejected: " + text::lossy_utf8(err) + "\n");
                              }));
}

// ---------------------------------------------------------------- dialogs

void HeadlessDesktop::show_notice_impl(const Notice& notice, std::function<void()> closed) {
  std::string s = "\n┌ " + notice.title + "\n";
  std::string line;
  std::stringstream ss(notice.text);
  while (std::getline(ss, line)) s += "│ " + line + "\n";
  s += "└\n";
  print(s);
  // A printed notice is closed the moment it is on the console.
  if (closed) closed();
}

void HeadlessDesktop::ask_impl(const Question& question, std::function<void(Answer)> answered) {
  show_notice_impl(Notice{question.title, question.text}, nullptr);
  if (input_closed_) {
    answered(Answer::Cancel);
    return;
  }
  questions_.push_back(std::move(answered));
  print("answer [y] " + question.yes_label + " / [n] " + question.no_label + " / [c] Cancel: ");
}

Result<void> HeadlessDesktop::write_clipboard(const std::string& text) {
  print("[clipboard] " + text + "\n");
  return ok();
}

Result<void> HeadlessDesktop::open_url(const std::string& url) {
  auto opener = open_with_system(url);
  if (!opener) return opener.error();
  print("[open] " + url + (*opener ? " (" + **opener + ")" : std::string()) + "\n");
  return ok();
}

// ---------------------------------------------------------------- the form

Result<std::unique_ptr<DesktopWindow>> HeadlessDesktop::make_window_impl(const WindowSpec& spec, WindowEvents events) {
  // The console cannot show a page, only the form its WindowSpec describes, sent to its command.
  if (spec.fields.empty() || spec.command.empty() || !has_command(spec.command)) {
    return Error{"the console has no view for " + spec.page};
  }
  if (form_) return Error{"the console shows one form at a time"};
  // The form claims the next lines now, on the main thread, so that answers already typed
  // after this choice are its answers and never menu choices.
  form_ = std::make_unique<Form>(Form{spec, std::move(events), {}});
  print("\n[" + spec.title + "]\n" + prompt_for(spec.fields.front()));
  if (input_closed_) {
    print("[" + spec.title + "] closed\n");
    finish_form();
  }
  return std::unique_ptr<DesktopWindow>(std::make_unique<FormWindow>(*this, spec.title));
}

void HeadlessDesktop::finish_form() {
  if (!form_) return;
  auto form = std::move(form_);
  if (form->events.closed) form->events.closed();
}

void HeadlessDesktop::close_form() {
  // Only a form still asking can be closed; one whose answers are sent waits for its command.
  if (!form_ || form_->complete()) return;
  print("[" + form_->spec.title + "] closed\n");
  finish_form();
}

void HeadlessDesktop::form_answer(ConsoleLine line) {
  form_->answers.push_back(std::move(line));
  const auto& fields = form_->spec.fields;
  if (!form_->complete()) {
    print(prompt_for(fields[form_->answers.size()]));
    return;
  }
  // All answers are read before any is judged, so none is left over for the menu.
  auto form = std::move(form_);
  const auto& spec = form->spec;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string problem;
    if (form->answers[i].too_long) {
      problem = "is longer than 1 MiB";
    } else if (!text::is_valid_utf8(form->answers[i].text)) {
      problem = "is not valid UTF-8 text";
    }
    if (!problem.empty()) {
      print("[" + spec.title + "] " + fields[i].label + " " + problem + "; nothing was sent\n");
      if (form->events.closed) form->events.closed();
      return;
    }
  }
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < fields.size(); ++i) args[fields[i].name] = form->answers[i].text;
  // The window stays open until its command has answered.
  auto self = shared_from_this();
  auto answered = [self, closed = form->events.closed](const std::string& text) {
    self->print(text);
    if (closed) closed();
  };
  const std::string command = spec.command;
  invoke_command(command, args.dump(),
                 CommandReply([answered, command](std::string json) { answered(command + " result: " + json + "\n"); },
                              [answered, command](std::string err) {
                                answered(command + " rejected: " + text::lossy_utf8(err) + "\n");
                              }));
}

}  // namespace nestora::platform
