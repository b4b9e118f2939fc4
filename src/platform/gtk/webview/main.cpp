// nestora-webview: one web-view window for the tray program, which starts it when the window
// opens. The page comes from the files compiled in, served at nestora://app/; its calls go
// to the tray as JSON lines on standard output and the answers come back on standard input
// (README.md in this folder). WebKit lives in this process so that the tray never loads it.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/webview/assets.h"
#include "platform/webview/bridge.h"
#include "platform/webview/content_policy.h"
#include "platform/webview/dropping_line_splitter.h"
#include "platform/webview/protocol.h"

namespace {

namespace webview = nestora::platform::webview;
using webview::DroppingLineSplitter;
using webview::find_asset;

constexpr std::string_view kAppPrefix = "nestora://app/";
// A literal, so its data() ends in a NUL.
constexpr const char* kClosedError = webview::kWindowClosed.data();

struct Options {
  std::string label;
  std::string title;
  std::string page;
  int width = 0;
  int height = 0;
  std::string icon;      // an icon theme name for the window; none when empty
  std::string wm_class;  // the X window class, so the window counts as the tray's own
};

struct Pending {
  WebKitScriptMessageReply* reply;
};

struct Helper {
  int out_fd = -1;  // the protocol's stdout, private to this process
  int in_fd = -1;   // the protocol's stdin
  bool out_broken = false;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t next_id = 1;
  bool ready_sent = false;
  bool closed = false;
  DroppingLineSplitter reader{webview::kMaxLineBytes};
  guint input_watch = 0;
  // Turns the tray's answers into JavaScript values; one for the process, made on first use.
  JSCContext* js = nullptr;
};

Helper helper;

void say(const std::string& text) { std::fprintf(stderr, "nestora-webview: %s\n", text.c_str()); }

// One protocol line. Unbuffered, so every line is on its way when this returns.
void send_line(const std::string& line) {
  if (helper.out_broken) return;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(helper.out_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The tray has gone; it no longer hears anything, and standard input ends next.
      if (errno != EPIPE) say(std::string("writing to the tray failed: ") + std::strerror(errno));
      helper.out_broken = true;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------- the window's end

void answer_all_with_error() {
  auto pending = std::move(helper.pending);
  helper.pending.clear();
  for (auto& [id, p] : pending) {
    webkit_script_message_reply_return_error_message(p.reply, kClosedError);
    webkit_script_message_reply_unref(p.reply);
  }
}

// What the page copied belongs to this process, and X forgets it when the process ends unless
// a clipboard manager takes it: a password shown once would be lost with the window. The
// text goes to the tray, which lives on and takes the clipboard over.
void hand_over_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  // Only while the clipboard is still ours: what the user copied elsewhere since stays.
  if (gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) == nullptr) return;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return;
  std::string line = webview::clipboard_line(text);
  g_free(text);
  if (line.size() > webview::kMaxLineBytes) {
    say("the copied text is longer than 1 MiB; not handed to the tray");
    return;
  }
  send_line(line);
}

void on_window_destroy(GtkWidget*, gpointer) {
  helper.window = nullptr;
  helper.view = nullptr;
  if (helper.closed) return;
  helper.closed = true;
  answer_all_with_error();
  hand_over_clipboard();
  send_line(webview::closed_line());
  g_main_loop_quit(helper.loop);
}

void close_window() {
  if (helper.window != nullptr) gtk_widget_destroy(helper.window);
}

// ---------------------------------------------------------------- page -> tray

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto refuse = [reply](const std::string& why) {
    say("refused a call from the page: " + why);
    webkit_script_message_reply_return_error_message(reply, why.c_str());
    return TRUE;
  };
  if (helper.closed) return refuse(kClosedError);
  gchar* text = jsc_value_to_json(message, 0);
  if (text == nullptr) return refuse("the message is not a JSON value");
  webview::BridgeMessage read = webview::read_bridge_message(text, webview::PageBridge::reply);
  g_free(text);
  // Every fault of a call with its own reply is a refusal (bridge.h).
  if (auto* refused = std::get_if<webview::BridgeRefuse>(&read)) return refuse(refused->error);
  const auto& call = std::get<webview::BridgeInvoke>(read);

  const std::uint64_t id = helper.next_id;
  std::string line = webview::invoke_line(id, call.name, call.args);
  // The tray would drop a longer line and the call would never be answered.
  if (line.size() > webview::kMaxLineBytes) return refuse(std::string(webview::kCallTooLong));
  ++helper.next_id;
  helper.pending[id] = Pending{webkit_script_message_reply_ref(reply)};
  send_line(line);
  return TRUE;
}

// ---------------------------------------------------------------- tray -> page

std::optional<Pending> take_pending(std::uint64_t id) {
  auto it = helper.pending.find(id);
  if (it == helper.pending.end()) return std::nullopt;
  Pending p = it->second;
  helper.pending.erase(it);
  return p;
}

void resolve(Pending p, const webview::JsonText& value) {
  if (helper.js == nullptr) helper.js = jsc_context_new();
  JSCValue* js = jsc_value_new_from_json(helper.js, value.text().c_str());
  if (js != nullptr) {
    webkit_script_message_reply_return_value(p.reply, js);
    g_object_unref(js);
  } else {
    webkit_script_message_reply_return_error_message(p.reply, "the answer is not a JSON value");
  }
  webkit_script_message_reply_unref(p.reply);
}

void reject(Pending p, const std::string& error) {
  webkit_script_message_reply_return_error_message(p.reply, error.c_str());
  webkit_script_message_reply_unref(p.reply);
}

// A focus request follows a choice in the tray: a user action, but in another process. The
// time GTK would send with it is this process's last user event, older than any focus the
// user gave elsewhere since, so the X server (or the window manager) would refuse it. The
// server's present time stands for the choice.
void present_now(GtkWidget* window) {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(GTK_WINDOW(window), time);
}

void handle_line(const std::string& line) {
  auto fail = [&line](const std::string& why) {
    std::string shown = line.size() > 200 ? line.substr(0, 200) + "…" : line;
    say("ignored a line from the tray (" + why + "): " + shown);
  };
  auto read = webview::read_shell_line(line);
  if (!read) return fail(read.error_text());
  std::visit(
      [&fail](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, webview::ShellFocus>) {
          if (helper.window != nullptr) present_now(helper.window);
        } else if constexpr (std::is_same_v<M, webview::ShellClose>) {
          close_window();
        } else {
          auto p = take_pending(m.id);
          if (!p) return fail("no call is waiting under this id");
          // From here on the call is answered whatever the rest of the line holds, so the page
          // never waits for an answer that will not come.
          if constexpr (std::is_same_v<M, webview::ShellResolve>) {
            resolve(*p, m.value);
          } else if constexpr (std::is_same_v<M, webview::ShellReject>) {
            reject(*p, m.error);
          } else {
            fail(m.why);
            reject(*p, "the tray sent an invalid answer");
          }
        }
      },
      *read);
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
  char buf[64 * 1024];
  ssize_t n = ::read(helper.in_fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    if (n < 0) say(std::string("reading from the tray failed: ") + std::strerror(errno));
    if (helper.reader.finish() != 0) say("ignored an unfinished last line from the tray");
    // The tray has gone: nobody could answer the page any more.
    helper.input_watch = 0;
    close_window();
    return G_SOURCE_REMOVE;
  }
  std::vector<DroppingLineSplitter::Item> items;
  helper.reader.feed(buf, static_cast<std::size_t>(n), items);
  for (auto& item : items) {
    if (item.dropped != 0) {
      say("ignored a line from the tray of " + std::to_string(item.dropped) + " bytes (longer than 1 MiB)");
      continue;
    }
    handle_line(item.line);
  }
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------- the page's files

bool is_app_uri(std::string_view uri) { return uri.substr(0, kAppPrefix.size()) == kAppPrefix; }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const webview::Asset* asset = nullptr;
  if (is_app_uri(uri)) {
    std::string_view name = uri.substr(kAppPrefix.size());
    name = name.substr(0, name.find_first_of("?#"));
    asset = find_asset(name);
  }
  if (asset == nullptr) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "404 Not Found: %.*s", static_cast<int>(uri.size()), uri.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The files are UTF-8 whether or not they say so; without the charset WebKit reads a
  // script as Latin-1.
  webkit_uri_scheme_response_set_content_type(response, (std::string(asset->mime) + "; charset=utf-8").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", webview::kContentPolicy.data());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        say(std::string("refused to leave the page for ") + (uri != nullptr ? uri : "(no address)"));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      say("refused to open a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default: return FALSE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || helper.ready_sent) return;
  helper.ready_sent = true;
  send_line(webview::ready_line());
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  say(std::string("the page ") + uri + " did not load: " + error->message);
  return FALSE;
}

// The page's window.close().
void on_view_close(WebKitWebView*, gpointer) { close_window(); }

// ---------------------------------------------------------------- start

std::optional<int> parse_size(const char* text) {
  int value = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 1 || value > 16384) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool have[5] = {};  // the required options
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      say("missing value after " + std::string(flag));
      return std::nullopt;
    }
    const char* value = argv[i + 1];
    if (flag == "--label") {
      o.label = value, have[0] = true;
    } else if (flag == "--title") {
      o.title = value, have[1] = true;
    } else if (flag == "--page") {
      o.page = value, have[2] = true;
    } else if (flag == "--icon") {
      o.icon = value;
    } else if (flag == "--class") {
      o.wm_class = value;
    } else if (flag == "--width" || flag == "--height") {
      auto size = parse_size(value);
      if (!size) {
        say("invalid " + std::string(flag) + ": " + value);
        return std::nullopt;
      }
      (flag == "--width" ? o.width : o.height) = *size;
      have[flag == "--width" ? 3 : 4] = true;
    } else {
      say("unknown option " + std::string(flag));
      return std::nullopt;
    }
  }
  for (bool h : have) {
    if (!h) {
      say("usage: nestora-webview --label <label> --title <title> --width <int> --height <int> --page <page> "
          "[--icon <icon name>] [--class <window class>]");
      return std::nullopt;
    }
  }
  return o;
}

// The protocol's streams move to descriptors of their own that no child inherits (WebKit
// starts processes of its own); fd 1 becomes stderr, so a stray print from a library cannot
// break a line of the protocol, and fd 0 reads nothing.
bool take_protocol_streams() {
  helper.out_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  helper.in_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (helper.out_fd < 0 || helper.in_fd < 0) return false;
  if (::dup2(2, 1) < 0) return false;
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0) return false;
  ::close(null_fd);
  return g_unix_set_fd_nonblocking(helper.in_fd, TRUE, nullptr) != FALSE;
}

// WebKit and GTK read these from the environment, here and in the processes WebKit starts
// (which inherit it), so they are set before either starts. A value the user set wins.
void tune_environment() {
  // The window draws without the GPU (see make_view), yet three paths would still open a GL
  // display and load the GL driver (with Mesa also LLVM) into this process for nothing: GTK
  // choosing its visuals through GLX, WebKit's DMA-BUF renderer, and WebKit asking EGL for
  // the GPU's render node to hand to the page's process. All three must go for the driver
  // to stay out; together they save about 20 MiB of the window's memory and 40 ms before
  // its first paint. The render node named cannot exist (nothing is below /dev/null), so
  // WebKit hands the page's process, which draws to shared memory, no GPU. Mesa in that
  // process still looks for render nodes itself when WebKit sets up its EGL display, and
  // falls back to its software rasteriser where there is none.
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null/no-gpu", 0);
  // The form's few handlers need no JIT compiler; the interpreter leaves out its code
  // memory (and its writable, executable pages).
  ::setenv("JSC_useJIT", "0", 0);
  // Left out on purpose. Malloc=1 (the system allocator in place of WebKit's own) saves
  // only about 1.4 MiB over the three processes and gives up the hardened heaps. The page's
  // process still loads Mesa's software rasteriser, LLVM with it (about 26 MiB): WebKit
  // stops that process when it gets no EGL display, so there is no variable to leave it out.
  // JSC heap sizes, the accessibility bridge and input modules change nothing measurable.
}

WebKitWebView* make_view(const Options&) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // One small local page that never navigates away: nothing to keep for a page visited
  // again, no memory cache of resources worth the memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "nestora", on_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "nestora");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // A small form has no use for the GPU; software drawing also works on every display
  // server and virtual framebuffer. (With acceleration on demand the page's process would
  // hold some 75 MiB more.)
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The pages store nothing (and the context keeps nothing on disk besides).
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nestora", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::nestora", G_CALLBACK(on_script_message), nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);  // the view holds it

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  // The tray may have blocked signals it takes elsewhere; a helper must end on SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  tune_environment();
  if (!take_protocol_streams()) {
    say(std::string("cannot set up the protocol streams: ") + std::strerror(errno));
    return 1;
  }
  auto options = parse_options(argc, argv);
  if (!options) return 2;
  // X takes the window's class from these when it is made: both halves of WM_CLASS name the
  // tray program, whose desktop entry then gives the window its name and icon.
  if (!options->wm_class.empty()) g_set_prgname(options->wm_class.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    say("cannot open the display");
    return 1;
  }
  // After the initialisation, which sets the class from the program's name, capitalised.
  if (!options->wm_class.empty()) gdk_set_program_class(options->wm_class.c_str());
  if (!options->icon.empty()) {
    // An installed package has the icon in the system theme; a build or an unpacked archive
    // keeps it in share/icons beside bin/, where this program sits beside the tray.
    if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
      gchar* bin = g_path_get_dirname(exe);
      gchar* icons = g_build_filename(bin, "..", "share", "icons", nullptr);
      if (g_file_test(icons, G_FILE_TEST_IS_DIR))
        gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icons);
      g_free(icons);
      g_free(bin);
      g_free(exe);
    }
    gtk_window_set_default_icon_name(options->icon.c_str());
  }
  helper.loop = g_main_loop_new(nullptr, FALSE);

  helper.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(helper.window), options->title.c_str());
  gtk_window_set_role(GTK_WINDOW(helper.window), options->label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(helper.window), options->width, options->height);
  g_signal_connect(helper.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  helper.view = make_view(*options);
  gtk_container_add(GTK_CONTAINER(helper.window), GTK_WIDGET(helper.view));

  GIOChannel* input = g_io_channel_unix_new(helper.in_fd);
  helper.input_watch =
      g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_io_channel_unref(input);

  webkit_web_view_load_uri(helper.view, (std::string(kAppPrefix) + options->page).c_str());
  gtk_widget_show_all(helper.window);
  gtk_window_present(GTK_WINDOW(helper.window));

  g_main_loop_run(helper.loop);

  if (helper.input_watch != 0) g_source_remove(helper.input_watch);
  if (helper.js != nullptr) g_object_unref(helper.js);
  g_main_loop_unref(helper.loop);
  return 0;
}
