// The desktop seam: everything the shell asks of the desktop it runs on. The base class keeps
// the rules every desktop must follow, once: the exit veto, the command table that answers
// every call exactly once, the registry of open windows (one per label, the page's calls
// sent to the command table, answers carried back to the main thread), menu items whose text
// changes from any thread, and calls from task threads that wait for the main thread. One
// backend per desktop (headless console, GTK, Win32) fills the *_impl functions; a recording
// fake derived from the same base serves the unit tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace nestora::platform {

// A menu entry. Separators carry no id or label.
struct MenuItemSpec {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Q"
};

// A live menu item whose text can change after the menu is built, from any thread. The base
// keeps the item's id, label and flags and its current text; a desktop that draws the item
// fills apply_text_impl.
class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  explicit MenuItem(MenuItemSpec spec);
  virtual ~MenuItem() = default;
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  const std::string& id() const { return spec_.id; }
  const MenuItemSpec& spec() const { return spec_; }
  std::string text() const;
  // Stores the text, then hands the change to the desktop (apply_text_impl).
  virtual Result<void> set_text(const std::string& text);

 protected:
  // On set_text's thread, right after the text was stored: shows the change. Where the
  // change lands it reads text(), so changes from several threads end with the last one set.
  virtual Result<void> apply_text_impl() { return ok(); }

 private:
  const MenuItemSpec spec_;
  mutable std::mutex mu_;
  std::string text_;
};

struct MenuEntry {
  std::shared_ptr<MenuItem> item;  // null for a separator
  bool is_separator() const { return item == nullptr; }
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave, MenuShown };

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string icon_name;  // an icon theme name; desktops also look in the install's share/icons
  std::vector<MenuEntry> menu;
  std::function<void(const std::string& item_id)> on_menu_event;  // main thread
  std::function<void(TrayEventKind)> on_tray_event;               // main thread
};

// Sets a dialog's icon.
enum class DialogKind { Information, Error };

struct Notice {
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::Information;
};

enum class Answer { Yes, No, Cancel };

struct Question {
  std::string title;
  std::string text;
  std::string yes_label = "Yes";
  std::string no_label = "No";
  DialogKind kind = DialogKind::Information;
};

// A field of a form that a desktop without a web view shows in place of the page.
struct FormField {
  std::string name;   // the member of the command's argument object
  std::string label;  // what the user is asked for
  std::string hint;   // shown after the label in parentheses; may be empty
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // name of an embedded front-end page
  int width = 0;
  int height = 0;
  // The page's command and the fields it sends, for desktops that show a form instead.
  std::string command;
  std::vector<FormField> fields;
};

// The answer to one IPC command call. The caller gets exactly one answer: the first resolve
// or reject wins and later ones are dropped. When the last copy goes away unanswered, the
// call is rejected with kUnanswered, so a handler that forgets cannot leave a caller waiting.
// Safe from any thread.
class CommandReply {
 public:
  using Sink = std::function<void(std::string)>;
  static constexpr const char* kUnanswered = "command ended without an answer";

  CommandReply(Sink on_resolve, Sink on_reject);
  void resolve(std::string json) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
// A command gets its JSON argument text and answers through `reply`.
using CommandHandler = std::function<void(const std::string& args_json, CommandReply reply)>;

// What a window tells the desktop that opened it, and the way back to the desktop's main
// thread. The base fills them for make_window_impl; a window end keeps them.
struct WindowEvents {
  // The page called the command `name`; the answer may come from any thread. Main thread.
  std::function<void(const std::string& name, const std::string& args_json, CommandReply reply)> invoke;
  // Once, after the window is gone (safe from any thread). The base lets go of the window
  // object later, on the main thread, never inside this call.
  std::function<void()> closed;
  // Runs `fn` on the main thread, soon; safe from any thread. A page's answer reaches the
  // page this way, whichever thread gave it.
  std::function<void(std::function<void()> fn)> post_to_ui;
};

// An open window, as the desktop's registry keeps it under its label.
class DesktopWindow {
 public:
  // Takes the window away if it is still there; calls none of its events.
  virtual ~DesktopWindow() = default;
  // Main thread. Brings the window to the front.
  virtual Result<void> focus() = 0;
  // Main thread. Asks the window to close; its `closed` event follows.
  virtual void close() = 0;
};

// Runs a handler that came through a callback of the OS or the toolkit, which nothing may
// unwind into: an exception is logged as ERROR with `where`, and the caller goes on.
void log_callback_failure(const char* where, const char* what);
template <typename Fn>
void guarded(const char* where, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_callback_failure(where, e.what());
  } catch (...) {
    log_callback_failure(where, nullptr);
  }
}

// Events of the event loop that the shell's run-event handler sees.
struct RunHandlers {
  std::function<Result<void>()> on_ready;           // the setup step; an error is fatal
  std::function<bool(int code)> on_exit_requested;  // return false to veto the exit
  std::function<void(int code)> on_exit;            // the loop is ending
  // The desktop went away for good (its display closed) and the loop cannot go on: the
  // ordered exit's last chance. Main thread; the process ends with code 1 right after it.
  std::function<void(const std::string& why)> on_lost;
};

class Desktop {
 public:
  Desktop();
  virtual ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Runs the event loop on the calling thread, which is the main thread from now on, until an
  // exit passes the veto. Returns the exit code, or an error when the loop could not start or
  // setup failed. After a restart request it does not return unless the restart failed.
  Result<int> run(RunHandlers handlers);
  // Runs `fn` on the main thread, soon. Safe from any thread.
  void post(std::function<void()> fn);

  // Asks the loop to end with `code`; the run handler's exit veto decides, on the main thread.
  void exit(int code);
  // Ends the loop (through the same veto) and starts the program again.
  void restart();

  virtual Result<std::shared_ptr<MenuItem>> create_menu_item(const MenuItemSpec& spec) = 0;
  virtual Result<void> build_tray(TraySpec spec) = 0;
  // Replaces the tray icon's tooltip; giving the tooltip it was built with again restores
  // it. Safe from any thread; ignored before the tray exists.
  virtual void set_tray_tooltip(std::string text) = 0;

  // A message dialog with an OK button, shown on the main thread. `show_notice` returns at
  // once; the blocking form (task threads) returns when the user has closed it.
  void show_notice(const Notice& notice);
  void show_notice_blocking(const Notice& notice);
  // For a start that cannot go on: an error dialog shown on the calling (main) thread while
  // no event loop runs (before run, or after it returned), which returns once the user has
  // closed it, or after `limit`. The console desktop shows nothing here: the caller writes
  // the error to standard error, where its user looks.
  void show_fatal_error(const Notice& notice, std::chrono::milliseconds limit);
  // A question for a task thread: waits for the answer, or Cancel when the loop ends first.
  // On the main thread it cannot wait (the answer needs that thread): it logs an ERROR and
  // returns Cancel without asking.
  Answer ask(const Question& question);

  virtual Result<void> write_clipboard(const std::string& text) = 0;
  virtual Result<void> open_url(const std::string& url) = 0;

  // Opens the window, or focuses the one already open under the same label (main thread).
  Result<void> open_or_focus_window(const WindowSpec& spec);
  // Asks the window under `label` to close, when one is open (main thread); the next open
  // builds a new one once it has gone.
  void close_window(const std::string& label);
  void register_command(const std::string& name, CommandHandler handler);

  // The application's resource folder, where an install keeps its bundled files: the
  // program's own folder, unless a desktop knows better.
  virtual std::optional<std::filesystem::path> resource_dir();

  // For a process about to end outside the loop (an installer takes over): removes the tray
  // icon and closes the windows, on the main thread, and returns once that is done (at once
  // when the loop has ended). The supervisor is not touched. Safe from any thread.
  void release_for_exit();

 protected:
  // ---- what a backend fills ----
  // Before the setup step, on the main thread: acquire what the loop needs.
  virtual Result<void> start_impl() { return ok(); }
  // Runs posted work on the calling (main) thread until quit_loop_impl is called.
  virtual void loop_impl() = 0;
  // On the main thread, once an exit (or a restart) with `code` has passed the veto: makes
  // loop_impl return.
  virtual void quit_loop_impl(int code, bool restart) = 0;
  // After the exit handler: release what start_impl acquired.
  virtual void stop_impl() {}
  // Queues `fn` for the main thread. Safe from any thread.
  virtual void post_impl(std::function<void()> fn) = 0;
  // Main thread. Shows the notice and calls `closed` (when set) once the user has closed it.
  virtual void show_notice_impl(const Notice& notice, std::function<void()> closed) = 0;
  // Main thread, no loop running. Shows the error and returns when it is closed or `limit`
  // has passed.
  virtual void show_fatal_error_impl(const Notice&, std::chrono::milliseconds) {}
  // Main thread. Asks and calls `answered` exactly once, Cancel when the question goes away.
  virtual void ask_impl(const Question& question, std::function<void(Answer)> answered) = 0;
  // Main thread. Builds the window; the base has checked that none is open under its label,
  // keeps it in its registry and focuses it on the next open. The window reports through
  // `events` (filled by the base) and may call `closed` even before this returns.
  virtual Result<std::unique_ptr<DesktopWindow>> make_window_impl(const WindowSpec& spec, WindowEvents events) = 0;
  // Replaces the process with a fresh start of the program; returns only on failure.
  virtual Result<void> restart_impl();
  // Main thread. Takes the tray icon away and closes every window; the process ends next.
  virtual void release_for_exit_impl() {}

  // ---- what a backend calls ----
  // An exit the backend itself wants (the last window closed, the session ends): through the
  // same veto as exit().
  void request_exit(int code);
  // The desktop is gone and the process is about to end without its loop (main thread):
  // runs the run handlers' on_lost. The backend ends the process after it.
  void desktop_lost(const std::string& why);
  // Main thread. Destroys every open window, calling none of their events. The base does it
  // before stop_impl; a backend calls it where its windows must go earlier.
  void close_windows();
  // Calls the command `name`. Always answers through `reply`: an unknown command, a handler
  // that throws (its text, decoded lossily) or one that forgets are all rejections.
  void invoke_command(const std::string& name, const std::string& args_json, CommandReply reply);
  std::vector<std::string> command_names() const;
  bool has_command(const std::string& name) const;
  // True on the thread that is running the loop, while it runs.
  bool on_main_thread() const;
  // Runs `fn` on the main thread and returns its result: at once when called there, else
  // posted and waited for (an error when the loop ends first).
  Result<void> call_on_main(std::function<Result<void>()> fn);

 private:
  void request_end(int code, bool restart);
  Result<void> build_window(const WindowSpec& spec);
  // The window under `label` has closed; the next open builds a new one.
  void window_closed(const std::string& label);
  // Runs `start` on the main thread and waits until it calls `done`; false when the loop
  // ended first.
  bool post_and_wait(std::function<void(std::function<void()> done)> start);

  RunHandlers handlers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool loop_ended_ = false;
  int end_code_ = 0;
  bool end_restart_ = false;
  std::map<std::string, CommandHandler> commands_;
  // Labels taken, from before a window is built until it has closed.
  std::set<std::string> open_windows_;
  // Main thread only: the windows built under those labels (a closed one until the base lets
  // go of it).
  std::map<std::string, std::unique_ptr<DesktopWindow>> windows_;
};

}  // namespace nestora::platform
