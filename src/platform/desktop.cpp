#include "platform/desktop.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/install.h"
#include "platform/program_start.h"
#include "platform/target.h"

namespace nestora::platform {

// ---------------------------------------------------------------- the reply

struct CommandReply::State {
  Sink on_resolve;
  Sink on_reject;
  // Whoever flips this from false to true owns the single answer; the exchange lets only one of
  // several racing threads win.
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.exchange(true) || !on_reject) return;
    // The last copy of an unanswered reply: the caller would otherwise wait for good. A
    // destructor must not throw, whatever the sink does.
    try {
      on_reject(kUnanswered);
    } catch (...) {
    }
  }
};

CommandReply::CommandReply(Sink on_resolve, Sink on_reject) : state_(std::make_shared<State>()) {
  state_->on_resolve = std::move(on_resolve);
  state_->on_reject = std::move(on_reject);
}

// The sink runs on the calling thread. An empty sink still uses up the answer, so a later reject
// is dropped.
void CommandReply::resolve(std::string json) const {
  if (state_->answered.exchange(true)) return;
  if (state_->on_resolve) state_->on_resolve(std::move(json));
}

void CommandReply::reject(std::string error) const {
  if (state_->answered.exchange(true)) return;
  if (state_->on_reject) state_->on_reject(std::move(error));
}

bool CommandReply::answered() const { return state_->answered.load(); }

// ---------------------------------------------------------------- menu items and callbacks

MenuItem::MenuItem(MenuItemSpec spec) : spec_(std::move(spec)), text_(spec_.label) {}

std::string MenuItem::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

Result<void> MenuItem::set_text(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    text_ = text;
  }
  return apply_text_impl();
}

void log_callback_failure(const char* where, const char* what) {
  if (what) {
    logging::error("desktop callback failed", {logging::field("in", where), logging::field("err", what)});
  } else {
    logging::error("desktop callback failed", {logging::field("in", where)});
  }
}

// ---------------------------------------------------------------- the loop

Desktop::Desktop() {
  // Before anything can swap the installation: a restart starts the program from here.
  remember_program_start();
}

Desktop::~Desktop() = default;

Result<int> Desktop::run(RunHandlers handlers) {
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    loop_ended_ = false;
    end_code_ = 0;
    end_restart_ = false;
  }
  handlers_ = std::move(handlers);
  auto end_loop = [this] {
    {
      std::lock_guard lock(mu_);
      running_ = false;
      loop_ended_ = true;
    }
    // Whoever still waits for the main thread gets its answer now: there is none coming.
    cv_.notify_all();
  };
  if (auto r = start_impl(); !r) {
    end_loop();
    return r.error();
  }
  if (handlers_.on_ready) {
    if (auto r = handlers_.on_ready(); !r) {
      end_loop();
      close_windows();
      stop_impl();
      return r.error();
    }
  }
  loop_impl();
  int code = 0;
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    code = end_code_;
    restart = end_restart_;
  }
  if (handlers_.on_exit) handlers_.on_exit(code);
  end_loop();
  // No window outlives the loop (a GTK window's helper program is ended, bounded).
  close_windows();
  stop_impl();
  if (restart) {
    if (auto r = restart_impl(); !r) return wrap("restart", r.error());
  }
  return code;
}

void Desktop::post(std::function<void()> fn) { post_impl(std::move(fn)); }

// The veto runs on the main thread with mu_ free. A vetoed request leaves the stored code and
// restart flag untouched.
void Desktop::request_end(int code, bool restart) {
  post([this, code, restart] {
    if (handlers_.on_exit_requested && !handlers_.on_exit_requested(code)) return;  // vetoed
    {
      // Stored before the loop is told to quit, because run reads both values once loop_impl
      // returns.
      std::lock_guard lock(mu_);
      end_code_ = code;
      end_restart_ = restart;
    }
    quit_loop_impl(code, restart);
  });
}

void Desktop::desktop_lost(const std::string& why) {
  if (handlers_.on_lost) handlers_.on_lost(why);
}

void Desktop::exit(int code) { request_end(code, false); }
void Desktop::restart() { request_end(0, true); }
void Desktop::request_exit(int code) { request_end(code, false); }

Result<void> Desktop::restart_impl() {
  std::fflush(nullptr);
  auto failed = restart_self();  // returns only when the program could not be started
  // A release swapped in by this run that cannot start must not stay in place: the one that
  // ran until now goes back there and is started instead.
  auto back = restore_previous_installation();
  if (!back) return Error{failed.error_text() + "; the previous release could not be put back: " + back.error_text()};
  if (!*back) return failed;
  logging::error("the new release could not be started; the previous release is back in place",
                 {logging::field("err", failed.error_text())});
  logging::flush();
  std::fflush(nullptr);
  auto again = restart_self();
  return Error{failed.error_text() +
               "; the previous release is back in place but did not start either: " + again.error_text()};
}

// False before run and after the loop has ended, even on the same thread.
bool Desktop::on_main_thread() const {
  std::lock_guard lock(mu_);
  return running_ && main_thread_ == std::this_thread::get_id();
}

// Must not be called on the main thread, which would wait for itself. The flag is shared because
// the caller may return at loop end while the posted work, or a late done, still refers to it.
bool Desktop::post_and_wait(std::function<void(std::function<void()> done)> start) {
  auto finished = std::make_shared<bool>(false);
  post([this, finished, start = std::move(start)] {
    start([this, finished] {
      {
        std::lock_guard lock(mu_);
        *finished = true;
      }
      cv_.notify_all();
    });
  });
  std::unique_lock lock(mu_);
  // A loop that has already ended lets this return at once, with false unless done ran.
  cv_.wait(lock, [&] { return *finished || loop_ended_; });
  return *finished;
}

Result<void> Desktop::call_on_main(std::function<Result<void>()> fn) {
  if (on_main_thread()) return fn();
  // Shared for the same reason as the flag in post_and_wait: fn may still write it after this call
  // has given up.
  auto result = std::make_shared<Result<void>>(ok());
  // The result is written on the main thread before done() and read here after the wait.
  bool finished = post_and_wait([fn = std::move(fn), result](std::function<void()> done) {
    *result = fn();
    done();
  });
  if (!finished) return Error{"the event loop ended first"};
  return *result;
}

// The step itself reports ok, so the one error that can be dropped here is that the loop ended
// first.
void Desktop::release_for_exit() {
  (void)call_on_main([this]() -> Result<void> {
    release_for_exit_impl();
    return ok();
  });
}

// ---------------------------------------------------------------- dialogs

void Desktop::show_notice(const Notice& notice) {
  // Captures a copy, since the caller's notice may be gone by the time the main thread shows it.
  post([this, notice] { show_notice_impl(notice, nullptr); });
}

void Desktop::show_notice_blocking(const Notice& notice) {
  if (on_main_thread()) {
    // Waiting here would hold the very thread that closes the dialog.
    logging::error("a blocking notice was asked for on the main thread: shown without waiting",
                   {logging::field("title", notice.title)});
    show_notice_impl(notice, nullptr);
    return;
  }
  post_and_wait([this, notice](std::function<void()> done) { show_notice_impl(notice, std::move(done)); });
}

void Desktop::show_fatal_error(const Notice& notice, std::chrono::milliseconds limit) {
  // The process ends after this whatever happens here.
  try {
    show_fatal_error_impl(notice, limit);
  } catch (...) {
  }
}

Answer Desktop::ask(const Question& question) {
  if (on_main_thread()) {
    logging::error("a question was asked on the main thread: answered Cancel without asking",
                   {logging::field("title", question.title)});
    return Answer::Cancel;
  }
  // Starts as Cancel, which is what the caller gets when the loop ends before an answer.
  auto answer = std::make_shared<std::atomic<Answer>>(Answer::Cancel);
  post_and_wait([this, question, answer](std::function<void()> done) {
    // The backend answers once; a second call must not signal a later question's wait.
    auto once = std::make_shared<std::atomic<bool>>(false);
    ask_impl(question, [answer, once, done = std::move(done)](Answer a) {
      if (once->exchange(true)) return;
      // Stored before done() wakes the asking thread, which reads it next.
      answer->store(a);
      done();
    });
  });
  return answer->load();
}

// ---------------------------------------------------------------- windows and commands

Result<void> Desktop::open_or_focus_window(const WindowSpec& spec) {
  if (spec.label.empty()) return Error{"a window needs a label"};
  bool open = false;
  {
    std::lock_guard lock(mu_);
    // Taken before the window is built, so a second open during the build focuses it.
    open = !open_windows_.insert(spec.label).second;
  }
  if (open) {
    auto it = windows_.find(spec.label);
    if (it == windows_.end()) return Error{"window " + spec.label + " is not open"};
    return it->second->focus();
  }
  auto built = build_window(spec);
  if (!built) window_closed(spec.label);
  return built;
}

Result<void> Desktop::build_window(const WindowSpec& spec) {
  // Filled once the window exists: a late close of an earlier window must not remove a newer
  // one under the same label.
  auto self = std::make_shared<DesktopWindow*>(nullptr);
  const std::string label = spec.label;
  WindowEvents events;
  events.invoke = [this](const std::string& name, const std::string& args, CommandReply reply) {
    invoke_command(name, args, std::move(reply));
  };
  events.closed = [this, self, label] {
    window_closed(label);
    // Not from inside the window's own callback: it is destroyed a moment later.
    post([this, self, label] {
      auto it = windows_.find(label);
      if (it != windows_.end() && it->second.get() == *self) windows_.erase(it);
    });
  };
  events.post_to_ui = [this](std::function<void()> fn) { post(std::move(fn)); };
  auto window = make_window_impl(spec, std::move(events));
  if (!window) return window.error();
  *self = window->get();
  windows_[label] = std::move(*window);
  return ok();
}

void Desktop::close_window(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (open_windows_.count(label) == 0) return;  // closed already, on its way out
  }
  auto it = windows_.find(label);
  // The window may go inside this call.
  if (it != windows_.end()) it->second->close();
}

void Desktop::close_windows() {
  // Moved out first: a window's destructor must not find itself in the registry.
  auto windows = std::exchange(windows_, {});
  windows.clear();
}

void Desktop::window_closed(const std::string& label) {
  std::lock_guard lock(mu_);
  open_windows_.erase(label);
}

void Desktop::register_command(const std::string& name, CommandHandler handler) {
  std::lock_guard lock(mu_);
  // Registering a name again replaces its earlier handler.
  commands_[name] = std::move(handler);
}

std::vector<std::string> Desktop::command_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : commands_) names.push_back(name);
  return names;
}

bool Desktop::has_command(const std::string& name) const {
  std::lock_guard lock(mu_);
  return commands_.count(name) != 0;
}

void Desktop::invoke_command(const std::string& name, const std::string& args_json, CommandReply reply) {
  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the handler runs without mu_ and may itself register commands or open
    // windows.
    if (auto it = commands_.find(name); it != commands_.end()) handler = it->second;
  }
  // Also true for a name registered with an empty function.
  if (!handler) {
    reply.reject("no command named " + text::lossy_utf8(name));
    return;
  }
  // A handler that throws still answers, and the caller goes on.
  try {
    // The handler gets a copy, so this one can still reject if it throws. If it had already
    // answered, that rejection is dropped; if it kept a copy, it may answer after returning.
    handler(args_json, reply);
  } catch (const std::exception& e) {
    reply.reject(text::lossy_utf8(e.what()));
  } catch (...) {
    reply.reject(name + " failed");
  }
}

std::optional<std::filesystem::path> Desktop::resource_dir() {
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace nestora::platform
