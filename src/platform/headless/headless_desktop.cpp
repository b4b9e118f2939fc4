#include "platform/headless/headless_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/process.h"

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
  {
    std::lock_guard lock(in_mu_);
    input_closed_ = true;
  }
  in_cv_.notify_all();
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
  tray_ = std::move(spec);
  // The console has no icon to hover; showing the menu is the tray event.
  if (tray_->on_tray_event) tray_->on_tray_event(TrayEventKind::MenuShown);
  print_menu();
  return ok();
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

void HeadlessDesktop::handle_line(std::string raw) {
  std::string line = trim(raw);
  if (!line.empty() && line.front() == '{') {
    CommandHandler handler;
    auto it = commands_.find("create_agent_cmd");
    if (it == commands_.end()) {
      print("no command accepts JSON input\n");
      return;
    }
    handler = it->second;
    auto self = shared_from_this();
    handler(line, CommandReply{
                      [self](std::string json) { self->print("create_agent_cmd result: " + json + "\n"); },
                      [self](std::string err) { self->print("create_agent_cmd rejected: " + err + "\n"); }});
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
    print("unknown choice: " + line + "\n");
    return;
  }
  if (!chosen->spec().enabled) return;  // a disabled item sends no event
  if (tray_->on_menu_event) tray_->on_menu_event(chosen->id());
}

void HeadlessDesktop::reader_loop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool eof = n <= 0;
    if (!eof) pending.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, pos));
      pending.erase(0, pos + 1);
    }
    if (eof && !pending.empty()) lines.push_back(std::exchange(pending, {}));
    for (auto& l : lines) {
      std::unique_lock lock(in_mu_);
      if (waiting_readers_ > static_cast<int>(answers_.size())) {
        answers_.push_back(std::move(l));
        lock.unlock();
        in_cv_.notify_all();
      } else {
        lock.unlock();
        post([this, l = std::move(l)]() mutable { handle_line(std::move(l)); });
      }
    }
    if (eof) {
      // End of input answers every question with Cancel; the shell itself keeps running
      // until Quit, an interrupt or a signal.
      {
        std::lock_guard lock(in_mu_);
        input_closed_ = true;
      }
      in_cv_.notify_all();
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
  std::string line = std::move(answers_.front());
  answers_.pop_front();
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
  // page would call.
  CommandHandler handler = it->second;
  auto self = shared_from_this();
  std::thread([self, handler, title = spec.title] {
    auto finish = [self] {
      std::lock_guard lock(self->window_mu_);
      self->window_open_ = false;
    };
    self->print("\n[" + title + "]\n");
    auto name = self->read_line("Name: ");
    auto password = name ? self->read_line("Password (optional — leave blank to auto-generate): ") : std::nullopt;
    auto prompt = password ? self->read_line("System prompt (SOUL.md): ") : std::nullopt;
    if (!prompt) {
      self->print("[" + title + "] closed\n");
      finish();
      return;
    }
    nlohmann::ordered_json args = {{"name", *name}, {"password", *password}, {"systemPrompt", *prompt}};
    handler(args.dump(), CommandReply{
                             [self, finish](std::string json) {
                               self->print("create_agent_cmd result: " + json + "\n");
                               finish();
                             },
                             [self, finish](std::string err) {
                               self->print("create_agent_cmd rejected: " + err + "\n");
                               finish();
                             }});
  }).detach();
  return ok();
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
