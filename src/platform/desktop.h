// The desktop seam: everything the shell asks of the desktop it runs on. One backend per
// desktop (headless console, GTK, Win32) fills it; a recording fake serves the unit tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// A live menu item whose text can change after the menu is built.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
};

struct MenuEntry {
  std::shared_ptr<MenuItem> item;  // null for a separator
  bool is_separator() const { return item == nullptr; }
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave, MenuShown };

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_event;  // main thread
  std::function<void(TrayEventKind)> on_tray_event;                // main thread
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

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // name of an embedded front-end page, e.g. "create-agent.html"
  int width = 0;
  int height = 0;
};

// The IPC command bridge: a command gets its JSON argument text and answers through
// `resolve` (a JSON value) or `reject` (an error text). Either may be called from any thread.
struct CommandReply {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string error)> reject;
};
using CommandHandler = std::function<void(const std::string& args_json, CommandReply reply)>;

// Events of the event loop that the shell's run-event handler sees.
struct RunHandlers {
  std::function<Result<void>()> on_ready;          // the setup step; an error is fatal
  std::function<bool(int code)> on_exit_requested;  // return false to veto the exit
  std::function<void(int code)> on_exit;            // the loop is ending
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Runs the event loop on the calling (main) thread until an exit passes the veto.
  // Returns the exit code, or an error when the loop could not start or setup failed.
  virtual Result<int> run(RunHandlers handlers) = 0;
  // Runs `fn` on the main thread, soon. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;

  virtual Result<std::shared_ptr<MenuItem>> create_menu_item(const MenuItemSpec& spec) = 0;
  virtual Result<void> build_tray(TraySpec spec) = 0;
  // Replaces the tray icon's tooltip; giving the tooltip it was built with again restores
  // it. Safe from any thread; ignored before the tray exists.
  virtual void set_tray_tooltip(std::string text) = 0;

  // A message dialog with an OK button. `show_notice` returns at once; the blocking form
  // returns when the user has closed it.
  virtual void show_notice(const Notice& notice) = 0;
  virtual void show_notice_blocking(const Notice& notice) = 0;
  // A question; blocks the calling task thread until answered. Never call it on the main thread.
  virtual Answer ask(const Question& question) = 0;

  virtual Result<void> write_clipboard(const std::string& text) = 0;
  virtual Result<void> open_url(const std::string& url) = 0;

  // Opens the window, or focuses the one already open under the same label.
  virtual Result<void> open_or_focus_window(const WindowSpec& spec) = 0;
  virtual void register_command(const std::string& name, CommandHandler handler) = 0;

  // Asks the loop to end with `code`; the run handler's exit veto still applies.
  virtual void exit(int code) = 0;
  // Ends the loop and starts the program again.
  virtual void restart() = 0;

  // The application's resource folder, where an install keeps its bundled files.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
};

}  // namespace nestora::platform
