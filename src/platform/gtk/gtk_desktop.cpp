// The GTK desktop; what it implements and what it leaves out heads gtk_desktop.h. This file
// has the loop, the dialogs, the clipboard and URLs, the windows and the display's end; the
// tray is in gtk_tray.cpp.
#include "platform/gtk/gtk_desktop.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/webview_host.h"
#include "platform/os.h"
#include "platform/target.h"

namespace nestora::platform {

// An idle source at default priority runs after what is already queued, never inside the
// caller; GLib makes adding one safe from any thread.
void post_to_gtk_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("posted work", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// GTK 3.24 draws no icon for a message type by itself; an explicit image does show.
void set_dialog_icon(GtkWidget* dialog, DialogKind kind) {
  const char* name = kind == DialogKind::Error ? "dialog-error" : "dialog-information";
  std::string chosen = name;
  if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) chosen += "-symbolic";
  GtkWidget* image = gtk_image_new_from_icon_name(chosen.c_str(), GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
}

GtkWidget* new_message_dialog(const std::string& title, const std::string& text, DialogKind kind) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0),
                                             kind == DialogKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", text::lossy_utf8(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text::lossy_utf8(title).c_str());
  // No parent window exists: centre it and keep it where the user sees it.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  set_dialog_icon(dialog, kind);
  return dialog;
}

// Connects `fn` to the dialog's response; the dialog is destroyed after it.
void on_response(GtkWidget* dialog, std::function<void(int response)> fn) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto& handler = *static_cast<std::function<void(int)>*>(data);
        // Once: destroying the dialog below must not answer a second time.
        auto fn_once = std::exchange(handler, nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (fn_once) guarded("dialog response", [&] { fn_once(response); });
      }),
      new std::function<void(int)>(std::move(fn)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); }, GConnectFlags(0));
}

}  // namespace

// ---------------------------------------------------------------- the loop

namespace {

// The desktop whose display the process opened; one per process.
GtkDesktop* display_owner = nullptr;

// GDK's own handler ends the process at once (_exit) when the X server goes away, without
// the ordered exit and with no record of why. Xlib does not let this handler return into
// the program (it would end the process itself): the ordered exit runs here, on the thread
// that found the display gone, and the process ends after it.
int on_display_io_error(Display* display) {
  const int err = errno;
  std::string why = std::string("lost the connection to the X server ") + (display ? DisplayString(display) : "");
  if (err != 0) why += std::string(": ") + std::strerror(err);
  if (display_owner) display_owner->lost(why);
  std::_Exit(1);
}

}  // namespace

void GtkDesktop::lost(const std::string& why) {
  // Once: the ordered exit itself may touch the dead display again.
  static std::atomic<bool> once{false};
  if (once.exchange(true)) return;
  guarded("display lost", [&] { desktop_lost(why); });
}

Result<std::shared_ptr<GtkDesktop>> GtkDesktop::open(const std::string& window_icon) {
  // Mesa's GL stack (LLVM with it) would cost the tray about 50 MiB that it never uses.
  ::setenv("GDK_GL", "disable", 0);
  // The program's texts are its own and its number formats must not follow the user's
  // locale; GTK would otherwise switch the whole process to it.
  gtk_disable_setlocale();
  // Both halves of WM_CLASS name the program, as the desktop entry's StartupWMClass does:
  // task switchers find the entry, and its name and icon, from any of our windows.
  g_set_prgname(kWindowClass);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Error{std::string("cannot open display ") + (display && *display ? display : "(Wayland)")};
  }
  // After the initialisation, which sets the class from the program's name, capitalised.
  gdk_set_program_class(kWindowClass);
  auto desktop = std::shared_ptr<GtkDesktop>(new GtkDesktop());
  // Every window of ours (the dialogs) carries the program's icon, not a generic one.
  if (!window_icon.empty()) {
    if (auto icon_dir = bundled_icon_dir()) {
      gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icon_dir->c_str());
    }
    gtk_window_set_default_icon_name(window_icon.c_str());
    desktop->window_icon_ = window_icon;
  }
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    display_owner = desktop.get();
    XSetIOErrorHandler(on_display_io_error);
  }
  return desktop;
}

GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::loop_impl() { gtk_main(); }

void GtkDesktop::quit_loop_impl(int, bool) { gtk_main_quit(); }

void GtkDesktop::stop_impl() {
  // The windows are gone already (the base closed them): each host ended its helper process.
  if (tray_) tray_->hide();
}

void GtkDesktop::post_impl(std::function<void()> fn) { post_to_gtk_main(std::move(fn)); }

// ---------------------------------------------------------------- dialogs

void GtkDesktop::show_notice_impl(const Notice& notice, std::function<void()> closed) {
  GtkWidget* dialog = new_message_dialog(notice.title, notice.text, notice.kind);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  on_response(dialog, [closed = std::move(closed)](int) {
    if (closed) closed();
  });
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkDesktop::show_fatal_error_impl(const Notice& notice, std::chrono::milliseconds limit) {
  GtkWidget* dialog = new_message_dialog(notice.title, notice.text, DialogKind::Error);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // gtk_dialog_run turns the main context itself: no loop of ours runs any more. A dialog
  // nobody answers is closed when the limit passes.
  struct Timer {
    GtkWidget* dialog;
    guint id = 0;
  } timer{dialog};
  const auto ms = std::clamp<long long>(limit.count(), 1, G_MAXUINT);
  timer.id = g_timeout_add(static_cast<guint>(ms), +[](gpointer data) -> gboolean {
    auto* t = static_cast<Timer*>(data);
    t->id = 0;
    gtk_dialog_response(GTK_DIALOG(t->dialog), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
  }, &timer);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  if (timer.id != 0) g_source_remove(timer.id);
  gtk_widget_destroy(dialog);
  // Lets the display take the dialog away before the process ends (bounded: tasks may still
  // be posting work).
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

void GtkDesktop::ask_impl(const Question& question, std::function<void(Answer)> answered) {
  GtkWidget* dialog = new_message_dialog(question.title, question.text, question.kind);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text::lossy_utf8(question.no_label).c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text::lossy_utf8(question.yes_label).c_str(), GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  on_response(dialog, [answered = std::move(answered)](int response) {
    // Closing the dialog without a button is a Cancel.
    answered(response == GTK_RESPONSE_YES ? Answer::Yes : response == GTK_RESPONSE_NO ? Answer::No : Answer::Cancel);
  });
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---------------------------------------------------------------- clipboard and URLs

Result<void> GtkDesktop::write_clipboard(const std::string& text) {
  return call_on_main([text]() -> Result<void> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return Error{"no clipboard on this display"};
    const std::string valid = text::lossy_utf8(text);
    gtk_clipboard_set_text(clipboard, valid.data(), static_cast<gint>(valid.size()));
    // Hands the text to a clipboard manager, where one runs, so it outlives the program.
    gtk_clipboard_store(clipboard);
    return ok();
  });
}

Result<void> GtkDesktop::open_url(const std::string& url) {
  std::string why;
  auto shown = call_on_main([url, &why]() -> Result<void> {
    GError* error = nullptr;
    if (gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &error)) return ok();
    why = error ? error->message : "no handler";
    g_clear_error(&error);
    return Error{why};
  });
  if (shown) return ok();
  if (why.empty()) return shown.error();  // the loop ended first
  // Without a configured desktop, GIO may know no handler where xdg-open still does. Off
  // the main thread: the opener's answer is waited for.
  auto opened = open_with_system(url);
  if (opened && *opened) return ok();
  return Error{"gtk_show_uri: " + why + (opened ? std::string("; no system opener") : "; " + opened.error_text())};
}

// ---------------------------------------------------------------- windows

Result<std::unique_ptr<DesktopWindow>> GtkDesktop::make_window_impl(const WindowSpec& spec, WindowEvents events) {
  if (spec.page.empty()) return Error{"window " + spec.label + " has no page"};
  auto exe = current_exe();
  if (!exe) return wrap("web-view helper", exe.error());
  const auto helper = exe->parent_path() / "nestora-webview";

  WebviewHost::Callbacks callbacks{std::move(events), {}};
  // The helper ends with the window; the clipboard it owned would end with it.
  callbacks.keep_clipboard = [](const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  };
  auto host = WebviewHost::start(helper, spec, std::move(callbacks), {window_icon_, kWindowClass});
  if (!host) return host.error();
  return std::unique_ptr<DesktopWindow>(std::move(*host));
}

}  // namespace nestora::platform
