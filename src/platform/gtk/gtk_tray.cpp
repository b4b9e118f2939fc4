// The GTK desktop's tray; what it does heads gtk_desktop.h, how the rest of the desktop sees
// it gtk_tray.h.
//
// Implements: the tray menu (items relabelled from any thread, accelerators shown as hints),
// the Ayatana AppIndicator, its XEmbed fallback icon with a tooltip and hover events, an
// XEmbed icon of our own shown at once while no StatusNotifier host runs (the indicator is
// made when one appears), the log record of whether a notification area holds the icon, and
// a watchdog that makes the indicator again when AppIndicator gave up on it.
#include "platform/gtk/gtk_tray.h"

// The XEmbed status icon is deprecated API by nature; it is still what XEmbed trays speak.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/target.h"

namespace nestora::platform {

namespace {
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

// A menu item of the tray menu. Its text may change from any thread; the widget changes on
// the main thread.
class GtkMenuEntry final : public MenuItem {
 public:
  GtkMenuEntry(MenuItemSpec spec, GtkWidget* widget) : MenuItem(std::move(spec)), widget_(widget) {}
  ~GtkMenuEntry() override {
    GtkWidget* widget = widget_;
    post_to_gtk_main([widget] { g_object_unref(widget); });
  }
  GtkWidget* widget() const { return widget_; }

 protected:
  Result<void> apply_text_impl() override {
    // The label is read at the time the change lands, so changes arriving from several
    // threads end with the last text set. On the main thread it lands at once: the tray
    // relabels the item as its menu opens, and the menu must be measured with the new text.
    if (g_main_context_is_owner(g_main_context_default())) {
      apply_text();
    } else {
      post_to_gtk_main([self = std::static_pointer_cast<GtkMenuEntry>(shared_from_this())] { self->apply_text(); });
    }
    return ok();
  }

 private:
  void apply_text() {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text::lossy_utf8(text()).c_str());
    // A menu on screen keeps the place it was given for its old size: a wider label would
    // push its right edge past the screen's. Placed again, it fits.
    GtkWidget* menu = gtk_widget_get_parent(widget_);
    if (menu && GTK_IS_MENU(menu) && gtk_widget_get_mapped(menu)) gtk_menu_reposition(GTK_MENU(menu));
  }

  GtkWidget* widget_;  // one reference of ours
};

const char* const kTrayKey = "nestora-tray";

// The tray: the indicator, its menu, and the status icon while AppIndicator falls back to one.
struct Tray final : GtkTray {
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

  ~Tray() override {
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

  void hide() override {
    if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    if (own_icon) gtk_status_icon_set_visible(own_icon, FALSE);
  }

  void set_tooltip(const std::string& text) override {
    tooltip = text::lossy_utf8(text);
    if (indicator) app_indicator_set_title(indicator, tooltip.c_str());
    if (status_icon) gtk_status_icon_set_tooltip_text(status_icon, tooltip.c_str());
    if (own_icon) gtk_status_icon_set_tooltip_text(own_icon, tooltip.c_str());
  }
};

struct MenuChoice {
  Tray* tray;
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
  auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (icon && tray) {
    tray->status_icon = icon;
    tray->attach_status_icon(icon);
  }
  if (icon && tray) tray->watch_embedding(icon);
  return icon;
}

void unfallback_with_tooltip(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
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

bool Tray::make_indicator() {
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

void popup_tray_menu(GtkStatusIcon* icon, guint button, guint32 time, Tray* tray) {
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

void Tray::show_own_icon() {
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

// How long a notification area that runs gets to embed a new icon before the shell says
// that none does: the embedding is a round trip through the X server and the tray.
constexpr guint kEmbedGraceSeconds = 3;
constexpr const char* kEmbeddedText = "tray icon shown in the XEmbed notification area";
constexpr const char* kWaitingText = "no notification area holds the tray icon; it waits for one";

void Tray::watch_embedding(GtkStatusIcon* icon) {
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

bool Tray::indicator_shown() {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected || status_icon;
}

// AppIndicator fetches the session bus and looks for the StatusNotifier watcher at the same
// time. When the watcher's answer comes first, it gives up for good: it neither registers
// with the watcher nor falls back to a status icon, and no icon shows. A new indicator
// starts both again.
constexpr guint kIndicatorCheckSeconds = 4;
constexpr int kIndicatorRebuilds = 3;

gboolean check_indicator(gpointer data) {
  auto* tray = static_cast<Tray*>(data);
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

void Tray::start_indicator() {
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

}  // namespace

std::optional<std::filesystem::path> bundled_icon_dir() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto dir = exe->parent_path().parent_path() / "share" / "icons";
  if (std::filesystem::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

// ---------------------------------------------------------------- the desktop's tray members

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

}  // namespace nestora::platform
