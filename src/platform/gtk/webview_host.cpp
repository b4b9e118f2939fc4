#include "platform/gtk/webview_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.h"
#include "platform/webview/bridge.h"
#include "platform/webview/dropping_line_splitter.h"
#include "platform/webview/protocol.h"

namespace nestora::platform {
namespace {

using webview::DroppingLineSplitter;

// How long the helper gets to close its window and end before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(2);
// Answers waiting for the helper to read them. A few of the longest answers fit; a helper
// further behind than that has stopped reading, and what it owes would pile up in the tray.
constexpr std::size_t kMaxQueuedBytes = 4 * webview::kMaxLineBytes;
constexpr auto kReapPoll = std::chrono::milliseconds(10);

// write(2) that leaves SIGPIPE out of it when the helper has gone, whatever the process's
// disposition of that signal is: a dead helper must not take the tray with it.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// The helper process as the tray sees it: its pipes, the answers still out, its end. The
// host owns it; GLib sources point at it and take a strong reference while they run, because
// a callback they call (`closed`, above all) may destroy the host.
class HelperProcess : public std::enable_shared_from_this<HelperProcess> {
 public:
  HelperProcess(GMainContext* context, GPid pid, int to_helper, int from_helper, WebviewHost::Callbacks callbacks)
      : context_(g_main_context_ref(context)),
        pid_(pid),
        to_helper_(to_helper),
        from_helper_(from_helper),
        callbacks_(std::move(callbacks)) {}

  ~HelperProcess() {
    shutdown();
    g_main_context_unref(context_);
  }

  void attach() {
    GIOChannel* channel = g_io_channel_unix_new(from_helper_);
    read_source_ = g_io_create_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_io_channel_unref(channel);
    g_source_set_callback(read_source_, G_SOURCE_FUNC(on_readable), this, nullptr);
    g_source_attach(read_source_, context_);
  }

  GMainContext* context() const { return context_; }
  bool open() const { return to_helper_ >= 0 && !closed_; }

  void send_line(const std::string& line) {
    if (to_helper_ < 0) return;
    if (queued_.size() + line.size() > kMaxQueuedBytes) return give_up_on_helper();
    queued_ += line;
    flush();
  }

  // The host is going: ask the helper to end, give it a moment, then kill it. Never leaves a
  // zombie behind; calls no callback.
  void shutdown() {
    if (shut_) return;
    shut_ = true;
    send_line(webview::close_line());
    close_to_helper();
    drop_source(read_source_);
    drop_source(reaper_source_);
    close_fd(from_helper_);
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    while (!try_reap() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kReapPoll);
    kill_and_reap();
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static void drop_source(GSource*& source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  // The helper does not read what it is sent: its window cannot work any more. It is ended;
  // the end of its output then closes the window as any other end of the helper does.
  void give_up_on_helper() {
    logging::warn("web-view helper does not read its answers; ended",
                  {logging::field("queued_bytes", static_cast<std::uint64_t>(queued_.size()))});
    close_to_helper();
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void close_to_helper() {
    drop_source(write_source_);
    close_fd(to_helper_);
    queued_.clear();
  }

  // Writes what the pipe takes now; the rest waits for it to drain.
  void flush() {
    while (!queued_.empty()) {
      ssize_t n = write_quietly(to_helper_, queued_.data(), queued_.size());
      if (n > 0) {
        queued_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (write_source_ == nullptr) {
          GIOChannel* channel = g_io_channel_unix_new(to_helper_);
          write_source_ = g_io_create_watch(channel, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP));
          g_io_channel_unref(channel);
          g_source_set_callback(write_source_, G_SOURCE_FUNC(on_writable), this, nullptr);
          g_source_attach(write_source_, context_);
        }
        return;
      }
      // The helper has gone; its end of the story comes through its standard output.
      close_to_helper();
      return;
    }
    drop_source(write_source_);
  }

  static gboolean on_writable(GIOChannel*, GIOCondition, gpointer data) {
    auto* helper = static_cast<HelperProcess*>(data);
    auto self = helper->shared_from_this();
    g_source_unref(helper->write_source_);
    helper->write_source_ = nullptr;
    helper->flush();
    return G_SOURCE_REMOVE;  // flush() makes a new watch when it still has to wait
  }

  static gboolean on_readable(GIOChannel*, GIOCondition, gpointer data) {
    auto* helper = static_cast<HelperProcess*>(data);
    auto self = helper->shared_from_this();
    char buf[64 * 1024];
    ssize_t n = ::read(helper->from_helper_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
      helper->stream_ended();
      return G_SOURCE_REMOVE;
    }
    std::vector<DroppingLineSplitter::Item> items;
    helper->reader_.feed(buf, static_cast<std::size_t>(n), items);
    for (auto& item : items) {
      if (helper->shut_) return G_SOURCE_REMOVE;
      if (item.dropped != 0) {
        logging::warn("web-view helper sent a line longer than 1 MiB; ignored",
                      {logging::field("bytes", item.dropped)});
        continue;
      }
      helper->handle(item.line);
    }
    return helper->shut_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  void handle(const std::string& line) {
    auto read = webview::read_helper_line(line);
    if (!read) {
      logging::warn("web-view helper sent an invalid line; ignored", {logging::field("err", read.error_text())});
      return;
    }
    std::visit(
        [this](auto&& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, webview::HelperInvoke>) {
            invoke(m.id, m.name, std::move(m.args).text());
          } else if constexpr (std::is_same_v<M, webview::HelperReady>) {
            logging::debug("web-view window ready");
          } else if constexpr (std::is_same_v<M, webview::HelperClipboard>) {
            if (callbacks_.keep_clipboard && !closed_) callbacks_.keep_clipboard(m.text);
          } else {
            window_closed();
          }
        },
        std::move(read).value());
  }

  void invoke(std::uint64_t id, const std::string& name, std::string args_json) {
    std::weak_ptr<HelperProcess> weak = weak_from_this();
    auto post_to_ui = callbacks_.post_to_ui;
    auto answer = [weak, post_to_ui, id](std::string message) {
      std::string line = webview::answer_line(std::move(message));
      // The helper would drop a longer line and leave the page waiting.
      if (line.size() > webview::kMaxLineBytes) {
        line = webview::answer_line(webview::reject_message(id, webview::kResultTooLong));
      }
      // The host may be gone by the time the answer is written: then nobody waits for it.
      if (!post_to_ui) {
        logging::warn("web-view answer dropped: the host has no way back to the main thread");
        return;
      }
      post_to_ui([weak, line = std::move(line)] {
        if (auto helper = weak.lock(); helper && !helper->shut_) helper->send_line(line);
      });
    };
    CommandReply reply(
        // The helper turns the value into a JavaScript value and rejects a line it cannot
        // read, so a handler's broken JSON becomes a rejection here, not a hung page.
        [answer, id](std::string value) { answer(webview::resolve_message(id, value)); },
        [answer, id](std::string error) { answer(webview::reject_message(id, error)); });
    if (!callbacks_.invoke) {
      reply.reject("no command handler");
      return;
    }
    callbacks_.invoke(name, args_json, std::move(reply));
  }

  // The window is gone; `closed` once, whichever sign of it comes first.
  void window_closed() {
    if (closed_) return;
    closed_ = true;
    if (callbacks_.closed) {
      auto closed = callbacks_.closed;  // it may destroy the host, and this helper with it
      closed();
    }
  }

  void stream_ended() {
    if (reader_.finish() != 0) logging::warn("web-view helper ended in the middle of a line");
    drop_source_from_dispatch(read_source_);
    close_fd(from_helper_);
    close_to_helper();
    window_closed();
    if (shut_) return;
    // The helper ends right after its window; collect it now rather than at the host's end.
    if (try_reap()) return;
    reap_deadline_ = std::chrono::steady_clock::now() + kExitGrace;
    reaper_source_ = g_timeout_source_new(50);
    g_source_set_callback(reaper_source_, G_SOURCE_FUNC(on_reap_tick), this, nullptr);
    g_source_attach(reaper_source_, context_);
  }

  // The source that is running now: GLib drops it when the callback returns REMOVE.
  static void drop_source_from_dispatch(GSource*& source) {
    if (source == nullptr) return;
    g_source_unref(source);
    source = nullptr;
  }

  static gboolean on_reap_tick(gpointer data) {
    auto* helper = static_cast<HelperProcess*>(data);
    if (!helper->try_reap() && std::chrono::steady_clock::now() < helper->reap_deadline_) return G_SOURCE_CONTINUE;
    helper->kill_and_reap();
    drop_source_from_dispatch(helper->reaper_source_);
    return G_SOURCE_REMOVE;
  }

  bool try_reap() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      // A helper that could not open its window says why on stderr; this says that it did.
      if (r == pid_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        logging::warn(
            "web-view helper failed",
            {logging::field("status", WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                                        : "signal: " + std::to_string(WTERMSIG(status)))});
      }
      pid_ = -1;
      return true;
    }
    return false;
  }

  void kill_and_reap() {
    if (pid_ <= 0) return;
    logging::warn("web-view helper did not end; killed", {logging::field("pid", static_cast<std::int64_t>(pid_))});
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  GMainContext* context_;
  GPid pid_;
  int to_helper_;
  int from_helper_;
  WebviewHost::Callbacks callbacks_;
  DroppingLineSplitter reader_{webview::kMaxLineBytes};
  std::string queued_;
  GSource* read_source_ = nullptr;
  GSource* write_source_ = nullptr;
  GSource* reaper_source_ = nullptr;
  std::chrono::steady_clock::time_point reap_deadline_{};
  bool closed_ = false;
  bool shut_ = false;
};

class GtkWebviewHost final : public WebviewHost {
 public:
  explicit GtkWebviewHost(std::shared_ptr<HelperProcess> helper) : helper_(std::move(helper)) {}
  ~GtkWebviewHost() override { helper_->shutdown(); }

  Result<void> focus() override {
    if (!helper_->open()) return Error{"the web-view window is closed"};
    helper_->send_line(webview::focus_line());
    return ok();
  }

  void close() override {
    if (helper_->open()) helper_->send_line(webview::close_line());
  }

 private:
  std::shared_ptr<HelperProcess> helper_;
};

}  // namespace

Result<std::unique_ptr<WebviewHost>> WebviewHost::start(const std::filesystem::path& helper, const WindowSpec& spec,
                                                        Callbacks callbacks, const Look& look) {
  std::vector<std::string> args = {helper.string(),
                                   "--label",
                                   spec.label,
                                   "--title",
                                   spec.title,
                                   "--width",
                                   std::to_string(spec.width),
                                   "--height",
                                   std::to_string(spec.height),
                                   "--page",
                                   spec.page};
  if (!look.icon_name.empty()) args.insert(args.end(), {"--icon", look.icon_name});
  if (!look.wm_class.empty()) args.insert(args.end(), {"--class", look.wm_class});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // GLib closes every other descriptor in the child; stderr is shared so the helper's
  // complaints reach the same console.
  GPid pid = 0;
  int to_helper = -1;
  int from_helper = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                &to_helper, &from_helper, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return Error{"start the web-view helper: " + text};
  }
  // Our ends stay ours: a later child (the supervisor) must not hold them open.
  for (int fd : {to_helper, from_helper}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  }

  GMainContext* context = g_main_context_ref_thread_default();
  auto process = std::make_shared<HelperProcess>(context, pid, to_helper, from_helper, std::move(callbacks));
  g_main_context_unref(context);
  process->attach();
  return std::unique_ptr<WebviewHost>(std::make_unique<GtkWebviewHost>(std::move(process)));
}

}  // namespace nestora::platform
