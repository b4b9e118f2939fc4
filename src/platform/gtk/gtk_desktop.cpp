#include "platform/gtk/gtk_desktop.h"

// The XEmbed status icon is deprecated API by nature; it is still what XEmbed trays speak.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/os.h"
#include "platform/target.h"

namespace nestora::platform {

namespace {

// Runs a handler that came through a C callback: nothing may unwind into GTK.
template <typename Fn>
void guarded(const char* where, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logging::error("desktop callback failed", {logging::field("in", where), logging::field("err", e.what())});
  } catch (...) {
    logging::error("desktop callback failed", {logging::field("in", where)});
  }
}

// Posts to the process's one GLib main context; GLib makes this safe from any thread. An idle
// source at default priority runs after what is already queued, never inside the caller.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("posted work", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// "CmdOrCtrl+Q" → Q with Control. Unknown parts make no hint rather than a wrong one.
bool parse_accelerator(const std::string& accel, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  std::size_t start = 0;
  while (start <= accel.size()) {
    std::size_t plus = accel.find('+', start);
    std::string part = accel.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    start = plus == std::string::npos ? accel.size() + 1 : plus + 1;
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (part == "Shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (part == "Alt") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (plus == std::string::npos && !part.empty()) {
      std::string name =
          part.size() == 1 ? std::string(1, char(std::tolower(static_cast<unsigned char>(part[0])))) : part;
      key = gdk_keyval_from_name(name.c_str());
    } else {
      return false;
    }
  }
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

// The folder a `cmake --install` tree or a build tree keeps its icons in (share/icons beside
// bin/), when there is one; an installed package finds its icon in the system theme.
std::optional<std::filesystem::path> bundled_icon_dir() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto dir = exe->parent_path().parent_path() / "share" / "icons";
  if (std::filesystem::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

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

// A menu item of the tray menu. Its text may change from any thread; the widget changes on
// the main thread.
class GtkMenuEntry final : public MenuItem, public std::enable_shared_from_this<GtkMenuEntry> {
 public:
  GtkMenuEntry(MenuItemSpec spec, GtkWidget* widget) : spec_(std::move(spec)), text_(spec_.label), widget_(widget) {}
  ~GtkMenuEntry() override {
    GtkWidget* widget = widget_;
    post_to_main([widget] { g_object_unref(widget); });
  }

  const std::string& id() const override { return spec_.id; }
  std::string text() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  Result<void> set_text(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      text_ = text;
    }
    // The label is read at the time the change lands, so changes arriving from several
    // threads end with the last text set. On the main thread it lands at once: the tray
    // relabels the item as its menu opens, and the menu must be measured with the new text.
    if (g_main_context_is_owner(g_main_context_default())) {
      apply_text();
    } else {
      post_to_main([self = shared_from_this()] { self->apply_text(); });
    }
    return ok();
  }
  GtkWidget* widget() const { return widget_; }

 private:
  void apply_text() {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text::lossy_utf8(text()).c_str());
    // A menu on screen keeps the place it was given for its old size: a wider label would
    // push its right edge past the screen's. Placed again, it fits.
    GtkWidget* menu = gtk_widget_get_parent(widget_);
    if (menu && GTK_IS_MENU(menu) && gtk_widget_get_mapped(menu)) gtk_menu_reposition(GTK_MENU(menu));
  }

  MenuItemSpec spec_;
  mutable std::mutex mu_;
  std::string text_;
  GtkWidget* widget_;  // one reference of ours
};

const char* const kTrayKey = "nestora-tray";

}  // namespace

// The tray: the indicator, its menu, and the status icon while AppIndicator falls back to one.
struct GtkDesktop::Tray {
  TraySpec spec;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkStatusIcon* status_icon = nullptr;  // AppIndicator's own XEmbed fallback
  // Ours, shown at once when no StatusNotifier host runs at start, until one appears.
  GtkStatusIcon* own_icon = nullptr;
  GDBusConnection* bus = nullptr;
  guint watcher_watch = 0;
  std::string tooltip;
  std::string icon_name;
  std::optional<std::filesystem::path> icon_dir;
  guint watchdog = 0;
  guint embed_check = 0;
  int rebuilds = 0;

  ~Tray() {
    if (watchdog) g_source_remove(watchdog);
    if (embed_check) g_source_remove(embed_check);
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (bus) g_object_unref(bus);
  }

  bool make_indicator();
  bool indicator_shown();
  void show_own_icon();
  void start_indicator();

  void tray_event(TrayEventKind kind) {
    if (spec.on_tray_event) guarded("tray event", [&] { spec.on_tray_event(kind); });
  }

  void attach_status_icon(GtkStatusIcon* icon) {
    gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
    // Every hover asks for the tooltip: that is the pointer moving over the icon.
    g_signal_connect(icon, "query-tooltip",
                     G_CALLBACK(+[](GtkStatusIcon*, gint, gint, gboolean, GtkTooltip* tip, gpointer data) -> gboolean {
                       auto* tray = static_cast<Tray*>(data);
                       tray->tray_event(TrayEventKind::Move);
                       gtk_tooltip_set_text(tip, tray->tooltip.c_str());
                       return TRUE;
                     }),
                     this);
  }

  // Whether a notification area holds the icon is known only once one embeds it: say so
  // then, and warn while none does. Hidden icons (handed to a StatusNotifier host, or the
  // shell ending) and icons no longer ours say nothing.
  void watch_embedding(GtkStatusIcon* icon);
  bool current_icon(GtkStatusIcon* icon) const {
    return icon && (icon == status_icon || icon == own_icon) && gtk_status_icon_get_visible(icon);
  }

  void set_tooltip(const std::string& text) {
    tooltip = text::lossy_utf8(text);
    if (indicator) app_indicator_set_title(indicator, tooltip.c_str());
    if (status_icon) gtk_status_icon_set_tooltip_text(status_icon, tooltip.c_str());
    if (own_icon) gtk_status_icon_set_tooltip_text(own_icon, tooltip.c_str());
  }
};

namespace {

struct MenuChoice {
  GtkDesktop::Tray* tray;
  std::string id;
  void chosen() const {
    if (tray->spec.on_menu_event) guarded("menu event", [&] { tray->spec.on_menu_event(id); });
  }
};

// AppIndicator makes its XEmbed status icon itself and offers no tooltip call; wrapping its
// class's fallback hands us the icon it made.
using FallbackFn = GtkStatusIcon* (*)(AppIndicator*);
using UnfallbackFn = void (*)(AppIndicator*, GtkStatusIcon*);
FallbackFn original_fallback = nullptr;
UnfallbackFn original_unfallback = nullptr;

GtkStatusIcon* fallback_with_tooltip(AppIndicator* indicator) {
  GtkStatusIcon* icon = original_fallback ? original_fallback(indicator) : nullptr;
  auto* tray = static_cast<GtkDesktop::Tray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (icon && tray) {
    tray->status_icon = icon;
    tray->attach_status_icon(icon);
  }
  if (icon && tray) tray->watch_embedding(icon);
  return icon;
}

void unfallback_with_tooltip(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* tray = static_cast<GtkDesktop::Tray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (tray && tray->status_icon == icon) tray->status_icon = nullptr;
  logging::info("tray icon handed to the StatusNotifier host");
  if (original_unfallback) original_unfallback(indicator, icon);
}

void hook_indicator_fallback() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    original_fallback = klass->fallback;
    original_unfallback = klass->unfallback;
    klass->fallback = fallback_with_tooltip;
    klass->unfallback = unfallback_with_tooltip;
  });
}

}  // namespace

bool GtkDesktop::Tray::make_indicator() {
  const char* prgname = g_get_prgname();
  const std::string indicator_id = std::string(prgname ? prgname : "nestora") + "-" + spec.id;
  indicator = app_indicator_new(indicator_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return false;
  g_object_set_data(G_OBJECT(indicator), kTrayKey, this);
  if (icon_dir) app_indicator_set_icon_theme_path(indicator, icon_dir->c_str());
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

namespace {

// The StatusNotifier watcher: its owner is the host that shows AppIndicator items.
const char* const kWatcherName = "org.kde.StatusNotifierWatcher";

bool watcher_present(GDBusConnection* bus) {
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void popup_tray_menu(GtkStatusIcon* icon, guint button, guint32 time, GtkDesktop::Tray* tray) {
  // The click is a tray event of its own, before the menu is measured and placed: what it
  // relabels is in the menu from its first frame.
  tray->tray_event(TrayEventKind::Click);
  GtkMenu* menu = GTK_MENU(tray->menu);
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  // A menu whose item was relabelled while it was hidden is placed with the size it had when
  // last shown: a wider label then reaches past the screen's edge. Once it is on screen it
  // has its real size, and placed again, it fits.
  gtk_menu_reposition(menu);
  g_idle_add(
      [](gpointer data) -> gboolean {
        GtkWidget* shown = GTK_WIDGET(data);
        if (gtk_widget_get_mapped(shown)) gtk_menu_reposition(GTK_MENU(shown));
        g_object_unref(shown);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(menu));
}

}  // namespace

void GtkDesktop::Tray::show_own_icon() {
  own_icon = gtk_status_icon_new_from_icon_name(icon_name.c_str());
  gtk_status_icon_set_title(own_icon, tooltip.c_str());
  attach_status_icon(own_icon);
  // Left and right click both open the menu.
  g_signal_connect(own_icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer data) {
                     popup_tray_menu(icon, 1, gtk_get_current_event_time(), static_cast<Tray*>(data));
                   }),
                   this);
  g_signal_connect(own_icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                     popup_tray_menu(icon, button, time, static_cast<Tray*>(data));
                   }),
                   this);
  gtk_status_icon_set_visible(own_icon, TRUE);
  watch_embedding(own_icon);
}

namespace {

// How long a notification area that runs gets to embed a new icon before the shell says
// that none does: the embedding is a round trip through the X server and the tray.
constexpr guint kEmbedGraceSeconds = 3;
constexpr const char* kEmbeddedText = "tray icon shown in the XEmbed notification area";
constexpr const char* kWaitingText = "no notification area holds the tray icon; it waits for one";

}  // namespace

void GtkDesktop::Tray::watch_embedding(GtkStatusIcon* icon) {
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(+[](GtkStatusIcon* i, GParamSpec*, gpointer data) {
                     auto* tray = static_cast<Tray*>(data);
                     if (!tray->current_icon(i)) return;
                     if (gtk_status_icon_is_embedded(i)) {
                       logging::info(kEmbeddedText);
                     } else {
                       logging::warn(kWaitingText);
                     }
                   }),
                   this);
  if (embed_check) g_source_remove(embed_check);
  embed_check = g_timeout_add_seconds(kEmbedGraceSeconds, +[](gpointer data) -> gboolean {
    auto* tray = static_cast<Tray*>(data);
    tray->embed_check = 0;
    for (GtkStatusIcon* i : {tray->own_icon, tray->status_icon}) {
      if (tray->current_icon(i) && !gtk_status_icon_is_embedded(i)) {
        logging::warn(kWaitingText);
        break;
      }
    }
    return G_SOURCE_REMOVE;
  }, this);
}

bool GtkDesktop::Tray::indicator_shown() {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected || status_icon;
}

namespace {

// AppIndicator fetches the session bus and looks for the StatusNotifier watcher at the same
// time. When the watcher's answer comes first, it gives up for good: it neither registers
// with the watcher nor falls back to a status icon, and no icon shows. A new indicator
// starts both again.
constexpr guint kIndicatorCheckSeconds = 4;
constexpr int kIndicatorRebuilds = 3;

gboolean check_indicator(gpointer data) {
  auto* tray = static_cast<GtkDesktop::Tray*>(data);
  if (tray->indicator_shown()) {
    tray->watchdog = 0;
    return G_SOURCE_REMOVE;
  }
  if (tray->rebuilds == kIndicatorRebuilds) {
    logging::error("tray icon not shown: neither a StatusNotifier host nor a notification area took it");
    tray->watchdog = 0;
    return G_SOURCE_REMOVE;
  }
  ++tray->rebuilds;
  logging::warn("tray icon not shown yet; creating it again", {logging::field("attempt", tray->rebuilds)});
  // The old indicator holds the menu; the new one takes it over.
  g_object_ref(tray->menu);
  g_object_set_data(G_OBJECT(tray->indicator), kTrayKey, nullptr);
  // Its own pending D-Bus work keeps it alive past our reference; disposing it now lets go of
  // the item's object path, which the new indicator takes.
  g_object_run_dispose(G_OBJECT(tray->indicator));
  g_object_unref(tray->indicator);
  tray->indicator = nullptr;
  const bool made = tray->make_indicator();
  g_object_unref(tray->menu);
  if (!made) {
    logging::error("tray icon could not be created again");
    tray->watchdog = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void GtkDesktop::Tray::start_indicator() {
  logging::info("a StatusNotifier host appeared; the tray icon moves to it");
  if (!make_indicator()) {
    logging::error("tray icon could not be created for the StatusNotifier host");
    return;
  }
  // Our XEmbed icon goes once the host has taken the item, so the icon never disappears.
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     auto* t = static_cast<Tray*>(data);
                     if (connected && t->own_icon) gtk_status_icon_set_visible(t->own_icon, FALSE);
                   }),
                   this);
  watchdog = g_timeout_add_seconds(kIndicatorCheckSeconds, check_indicator, this);
}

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
  // Each host ends its helper process (bounded), so no window outlives the tray.
  windows_.clear();
  if (tray_ && tray_->indicator) app_indicator_set_status(tray_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  if (tray_ && tray_->own_icon) gtk_status_icon_set_visible(tray_->own_icon, FALSE);
}

void GtkDesktop::post_impl(std::function<void()> fn) { post_to_main(std::move(fn)); }

// ---------------------------------------------------------------- tray and menu

Result<std::shared_ptr<MenuItem>> GtkDesktop::create_menu_item(const MenuItemSpec& spec) {
  GtkWidget* widget = gtk_menu_item_new_with_label(text::lossy_utf8(spec.label).c_str());
  if (!widget) return Error{"menu item " + spec.id + " could not be created"};
  g_object_ref_sink(widget);
  gtk_widget_set_sensitive(widget, spec.enabled);
  if (spec.accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    if (parse_accelerator(*spec.accelerator, key, mods)) {
      // Held by the item itself (not only drawn by its label), so the StatusNotifier menu
      // exports it as well. The group belongs to no window: it binds no keys.
      static GtkAccelGroup* const hints = gtk_accel_group_new();
      gtk_widget_add_accelerator(widget, "activate", hints, key, mods, GTK_ACCEL_VISIBLE);
    } else {
      logging::warn("menu accelerator not understood", {logging::field("accelerator", *spec.accelerator)});
    }
  }
  return std::shared_ptr<MenuItem>(std::make_shared<GtkMenuEntry>(spec, widget));
}

Result<void> GtkDesktop::build_tray(TraySpec spec) {
  if (tray_) return Error{"the tray icon exists already"};
  auto tray = std::make_unique<Tray>();
  tray->spec = std::move(spec);
  tray->tooltip = text::lossy_utf8(tray->spec.tooltip);

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : tray->spec.menu) {
    if (entry.is_separator()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    auto* item = dynamic_cast<GtkMenuEntry*>(entry.item.get());
    if (!item) return Error{"menu item " + entry.item->id() + " was not made by this desktop"};
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item->widget());
    g_signal_connect_data(
        item->widget(), "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<MenuChoice*>(data)->chosen(); }),
        new MenuChoice{tray.get(), item->id()}, [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
        GConnectFlags(0));
  }
  // AppIndicator reports no click of its own: the menu opening is the click.
  g_signal_connect(menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Tray*>(data)->tray_event(TrayEventKind::MenuShown);
                   }),
                   tray.get());
  gtk_widget_show_all(menu);
  tray->menu = menu;

  auto icon_dir = bundled_icon_dir();
  if (icon_dir) gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icon_dir->c_str());
  const std::string icon = tray->spec.icon_name.empty() ? "application-x-executable" : tray->spec.icon_name;
  if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.c_str())) {
    logging::warn("tray icon not found in the icon theme", {logging::field("icon", icon)});
  }

  hook_indicator_fallback();
  tray->icon_name = icon;
  tray->icon_dir = icon_dir;
  // AppIndicator learns that no StatusNotifier host runs only after a bus round trip and a
  // timer of its own; where none runs now, the XEmbed icon is shown at once and the indicator
  // is made when a host appears (at a session's start it may come after the tray).
  GError* error = nullptr;
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (tray->bus && !watcher_present(tray->bus)) {
    tray->show_own_icon();
    tray->watcher_watch = g_bus_watch_name_on_connection(
        tray->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* t = static_cast<Tray*>(data);
          if (!t->indicator) t->start_indicator();
        },
        nullptr, tray.get(), nullptr);
  } else {
    if (!tray->make_indicator()) return Error{"the tray icon could not be created"};
    tray->watchdog = g_timeout_add_seconds(kIndicatorCheckSeconds, check_indicator, tray.get());
  }
  tray_ = std::move(tray);
  return ok();
}

void GtkDesktop::set_tray_tooltip(std::string text) {
  post([this, text = std::move(text)] {
    if (tray_) tray_->set_tooltip(text);
  });
}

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

// ---------------------------------------------------------------- clipboard, URLs, resources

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

std::optional<std::filesystem::path> GtkDesktop::resource_dir() {
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

// ---------------------------------------------------------------- windows

Result<void> GtkDesktop::open_window_impl(const WindowSpec& spec) {
  if (spec.page.empty()) return Error{"window " + spec.label + " has no page"};
  auto exe = current_exe();
  if (!exe) return wrap("web-view helper", exe.error());
  const auto helper = exe->parent_path() / "nestora-webview";

  // Filled once the host exists: a late close of an earlier window must not remove a newer
  // one under the same label.
  auto self = std::make_shared<WebviewHost*>(nullptr);
  const std::string label = spec.label;
  WebviewHost::Callbacks callbacks;
  callbacks.invoke = [this](const std::string& name, const std::string& args, CommandReply reply) {
    invoke_command(name, args, std::move(reply));
  };
  callbacks.closed = [this, self, label] {
    window_closed(label);
    // Not from inside the host's own callback: it is destroyed a moment later.
    post([this, self, label] {
      auto it = windows_.find(label);
      if (it != windows_.end() && it->second.get() == *self) windows_.erase(it);
    });
  };
  // The helper ends with the window; the clipboard it owned would end with it.
  callbacks.keep_clipboard = [](const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
  };
  auto host = WebviewHost::start(helper, spec, std::move(callbacks), {window_icon_, kWindowClass});
  if (!host) return host.error();
  *self = host->get();
  windows_[label] = std::move(*host);
  return ok();
}

Result<void> GtkDesktop::focus_window_impl(const WindowSpec& spec) {
  auto it = windows_.find(spec.label);
  if (it == windows_.end()) return Error{"window " + spec.label + " is not open"};
  return it->second->focus();
}

}  // namespace nestora::platform
