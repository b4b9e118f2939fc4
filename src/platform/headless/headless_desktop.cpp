#include "platform/headless/headless_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/target.h"

extern char** environ;

namespace nestora::platform {

namespace {

class HeadlessMenuItem final : public MenuItem {
 public:
  explicit HeadlessMenuItem(MenuItemSpec spec) : spec_(std::move(spec)), text_(spec_.label) {}
  const std::string& id() const override { return spec_.id; }
  std::string text() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  Result<void> set_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    return ok();
  }
  const MenuItemSpec& spec() const { return spec_; }

 private:
  MenuItemSpec spec_;
  mutable std::mutex mu_;
  std::string text_;
};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts a helper program detached from our signal set-up: the shell blocks its interrupt
// signals and ignores SIGPIPE, neither of which a child should inherit.
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  return pid;
}

// A command's caller waits for exactly one answer; whatever comes after it is dropped.
CommandReply answer_once(CommandReply reply) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto inner = std::make_shared<CommandReply>(std::move(reply));
  return {[answered, inner](std::string json) {
            if (!answered->exchange(true)) inner->resolve(std::move(json));
          },
          [answered, inner](std::string error) {
            if (!answered->exchange(true)) inner->reject(std::move(error));
          }};
}

constexpr const char* kLineTooLong = "input line longer than 1 MiB: ignored\n";

}  // namespace

HeadlessDesktop::HeadlessDesktop(std::string product_name, int in_fd, std::FILE* out)
    : product_(std::move(product_name)), in_fd_(in_fd), out_(out) {
  if (auto exe = current_exe()) restart_path_ = exe->string();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HeadlessDesktop::~HeadlessDesktop() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    reader_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HeadlessDesktop::print(const std::string& text) {
  std::lock_guard lock(out_mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

Result<int> HeadlessDesktop::run(RunHandlers handlers) {
  handlers_ = std::move(handlers);
  reader_ = std::thread([this] { reader_loop(); });
  if (handlers_.on_ready) {
    if (auto r = handlers_.on_ready(); !r) return r.error();
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (ending_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  int code = exit_code_;
  if (handlers_.on_exit) handlers_.on_exit(code);

  // Release anyone still waiting for a line, and stop reading.
  close_input();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();

  if (restart_) {
    std::fflush(nullptr);
    const std::string path = restart_path_.empty() ? "/proc/self/exe" : restart_path_;
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv.data());
    return Error{std::string("restart: ") + std::strerror(errno)};
  }
  return code;
}

void HeadlessDesktop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessDesktop::request_exit(int code, bool restart) {
  post([this, code, restart] {
    if (handlers_.on_exit_requested && !handlers_.on_exit_requested(code)) return;  // vetoed
    std::lock_guard lock(mu_);
    ending_ = true;
    exit_code_ = code;
    restart_ = restart;
  });
}

void HeadlessDesktop::exit(int code) { request_exit(code, false); }
void HeadlessDesktop::restart() { request_exit(0, true); }

Result<std::shared_ptr<MenuItem>> HeadlessDesktop::create_menu_item(const MenuItemSpec& spec) {
  if (spec.id.empty()) return Error{"menu item without an id"};
  return std::shared_ptr<MenuItem>(std::make_shared<HeadlessMenuItem>(spec));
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
  if (::isatty(::fileno(out_)) != 0) {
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
    auto* item = static_cast<HeadlessMenuItem*>(entry.item.get());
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

void HeadlessDesktop::dispatch_command(const CommandHandler& handler, const std::string& args) {
  auto self = shared_from_this();
  auto reply = answer_once(CommandReply{
      [self](std::string json) { self->print("create_agent_cmd result: " + json + "\n"); },
      [self](std::string err) { self->print("create_agent_cmd rejected: " + text::lossy_utf8(err) + "\n"); }});
  // A handler that throws still answers, and the console goes on.
  try {
    handler(args, reply);
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject("create_agent_cmd failed");
  }
}

void HeadlessDesktop::route_line(Line line) {
  if (line.too_long) print(kLineTooLong);
  {
    std::unique_lock lock(in_mu_);
    if (form_needs_ > 0) {
      --form_needs_;
      form_answers_.push_back(std::move(line));
      lock.unlock();
      in_cv_.notify_all();
      return;
    }
    if (waiting_readers_ > static_cast<int>(answers_.size())) {
      answers_.push_back(std::move(line));
      lock.unlock();
      in_cv_.notify_all();
      return;
    }
  }
  if (!line.too_long) handle_line(std::move(line.text));
}

void HeadlessDesktop::close_input() {
  {
    std::lock_guard lock(in_mu_);
    input_closed_ = true;
    form_needs_ = 0;
  }
  in_cv_.notify_all();
}

void HeadlessDesktop::handle_line(std::string raw) {
  std::string line = trim(raw);
  if (!line.empty() && line.front() == '{') {
    auto it = commands_.find("create_agent_cmd");
    if (it == commands_.end()) {
      print("no command accepts JSON input\n");
      return;
    }
    dispatch_command(it->second, line);
    return;
  }
  if (!tray_) return;
  if (line.empty() || line == "menu" || line == "?") {
    if (tray_->on_tray_event) tray_->on_tray_event(TrayEventKind::MenuShown);
    print_menu();
    return;
  }
  HeadlessMenuItem* chosen = nullptr;
  int number = 0;
  for (const auto& entry : tray_->menu) {
    if (entry.is_separator()) continue;
    auto* item = static_cast<HeadlessMenuItem*>(entry.item.get());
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

void HeadlessDesktop::reader_loop() {
  // Reading the terminal from a background job would stop the whole shell (SIGTTIN), before
  // it has even started its services. Such a console counts as closed; with the signal
  // blocked here, a job sent to the background later reads EIO, which ends input too.
  sigset_t ttin;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  pthread_sigmask(SIG_BLOCK, &ttin, nullptr);
  if (::isatty(in_fd_) == 1) {
    pid_t foreground = ::tcgetpgrp(in_fd_);
    if (foreground != -1 && foreground != ::getpgrp()) {
      print("the terminal belongs to another job: console input is not read\n");
      post([this] { close_input(); });
      return;
    }
  }

  text::LineSplitter splitter(kMaxLineBytes);
  std::vector<char> buf(64 * 1024);
  std::vector<Line> lines;
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(in_fd_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input, an error, or EIO from a terminal we no longer own.
    bool eof = n <= 0;
    lines.clear();
    if (!eof) splitter.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), lines);
    if (eof) {
      if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
    }
    for (auto& l : lines) {
      post([this, l = std::move(l)]() mutable { route_line(std::move(l)); });
    }
    if (eof) {
      // End of input answers every question with Cancel; the shell itself keeps running
      // until Quit, an interrupt or a signal. Queued behind the last lines, so they are
      // still routed first.
      post([this] { close_input(); });
      return;
    }
  }
}

std::optional<std::string> HeadlessDesktop::read_line(const std::string& prompt) {
  std::unique_lock lock(in_mu_);
  if (input_closed_ && answers_.empty()) return std::nullopt;
  ++waiting_readers_;
  lock.unlock();
  print(prompt);
  lock.lock();
  in_cv_.wait(lock, [&] { return !answers_.empty() || input_closed_; });
  --waiting_readers_;
  if (answers_.empty()) return std::nullopt;
  Line line = std::move(answers_.front());
  answers_.pop_front();
  return std::move(line.text);
}

std::optional<HeadlessDesktop::Line> HeadlessDesktop::take_form_answer(const std::string& prompt) {
  print(prompt);
  std::unique_lock lock(in_mu_);
  in_cv_.wait(lock, [&] { return !form_answers_.empty() || input_closed_; });
  if (form_answers_.empty()) return std::nullopt;
  Line line = std::move(form_answers_.front());
  form_answers_.pop_front();
  return line;
}

void HeadlessDesktop::show_notice(const Notice& notice) {
  std::string s = "\n┌ " + notice.title + "\n";
  std::string line;
  std::stringstream ss(notice.text);
  while (std::getline(ss, line)) s += "│ " + line + "\n";
  s += "└\n";
  print(s);
}

void HeadlessDesktop::show_notice_blocking(const Notice& notice) {
  // A printed notice is closed the moment it is on the console.
  show_notice(notice);
}

Answer HeadlessDesktop::ask(const Question& question) {
  show_notice(Notice{question.title, question.text});
  auto line = read_line("answer [y] " + question.yes_label + " / [n] " + question.no_label + " / [c] Cancel: ");
  if (!line) return Answer::Cancel;
  std::string a = trim(*line);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (a == "y" || a == "yes") return Answer::Yes;
  if (a == "n" || a == "no") return Answer::No;
  return Answer::Cancel;
}

Result<void> HeadlessDesktop::write_clipboard(const std::string& text) {
  {
    std::lock_guard lock(clip_mu_);
    clipboard_ = text;
  }
  print("[clipboard] " + text + "\n");
  return ok();
}

std::string HeadlessDesktop::clipboard_text() const {
  std::lock_guard lock(clip_mu_);
  return clipboard_;
}

Result<void> HeadlessDesktop::open_url(const std::string& url) {
  auto opener = find_in_path("xdg-open");
  if (!opener) {
    print("[open] " + url + "\n");
    return ok();
  }
  auto pid = spawn_detached(*opener, {url});
  if (!pid) return Error{"xdg-open: " + pid.error_text()};
  print("[open] " + url + " (xdg-open)\n");
  // Reap it whenever it ends; xdg-open hands the address over and returns.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

Result<void> HeadlessDesktop::open_or_focus_window(const WindowSpec& spec) {
  auto it = commands_.find("create_agent_cmd");
  if (spec.page != "create-agent.html" || it == commands_.end()) {
    return Error{"the console has no view for " + spec.page};
  }
  {
    std::lock_guard lock(window_mu_);
    if (window_open_) {
      print("[" + spec.title + "] already open: answer its questions below\n");
      return ok();
    }
    window_open_ = true;
  }
  // The console form of the create-agent page: three questions, then the same command the
  // page would call. The form claims the next three lines now, on the main thread, so that
  // answers already typed after this choice are its answers and never menu choices.
  {
    std::lock_guard lock(in_mu_);
    form_needs_ = input_closed_ ? 0 : 3;
    form_answers_.clear();
  }
  auto self = shared_from_this();
  std::thread([self, handler = it->second, title = spec.title] { self->run_form(title, handler); }).detach();
  return ok();
}

void HeadlessDesktop::run_form(const std::string& title, CommandHandler handler) {
  auto finish = [this] {
    std::lock_guard lock(window_mu_);
    window_open_ = false;
  };
  print("\n[" + title + "]\n");
  struct Field {
    const char* label;
    const char* prompt;
    std::optional<Line> answer;
  } fields[] = {{"Name", "Name: ", {}},
                {"Password", "Password (optional — leave blank to auto-generate): ", {}},
                {"System prompt", "System prompt (SOUL.md): ", {}}};
  for (auto& f : fields) {
    f.answer = take_form_answer(f.prompt);
    if (!f.answer) {
      print("[" + title + "] closed\n");
      finish();
      return;
    }
  }
  // All three answers are read before any is judged, so none is left over for the menu.
  for (const auto& f : fields) {
    std::string problem;
    if (f.answer->too_long) {
      problem = "is longer than 1 MiB";
    } else if (!text::is_valid_utf8(f.answer->text)) {
      problem = "is not valid UTF-8 text";
    }
    if (!problem.empty()) {
      print("[" + title + "] " + f.label + " " + problem + "; nothing was sent\n");
      finish();
      return;
    }
  }
  nlohmann::ordered_json args = {
      {"name", fields[0].answer->text}, {"password", fields[1].answer->text}, {"systemPrompt", fields[2].answer->text}};
  auto self = shared_from_this();
  auto reply = answer_once(CommandReply{
      [self, finish](std::string json) {
        self->print("create_agent_cmd result: " + json + "\n");
        finish();
      },
      [self, finish](std::string err) {
        self->print("create_agent_cmd rejected: " + text::lossy_utf8(err) + "\n");
        finish();
      }});
  try {
    handler(args.dump(), reply);
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject("create_agent_cmd failed");
  }
}

void HeadlessDesktop::register_command(const std::string& name, CommandHandler handler) {
  commands_[name] = std::move(handler);
}

std::optional<std::filesystem::path> HeadlessDesktop::resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace nestora::platform
