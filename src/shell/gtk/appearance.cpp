// Light and dark: the desktop's preference for every window and page, and a theme of its own for
// a window that asks for one.
//
// GTK 3 keeps one dark preference per screen, and WebKit gives every page the screen's value as
// prefers-color-scheme. So that setting always holds the desktop's preference, whatever theme a
// window asks for: a window's own theme reaches that window alone, as the theme variant the window
// manager draws it with (_GTK_THEME_VARIANT), while its page shows the theme it is given.
//
// The desktop's preference is the XDG desktop portal's org.freedesktop.appearance color-scheme
// where a portal answers, followed through its SettingChanged signal; GTK's own setting (XSETTINGS,
// settings.ini) otherwise.
#include <exception>

#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The portal's color-scheme: 1 prefers dark, 2 prefers light, anything else states no preference.
// Read answers it wrapped in one variant more than ReadOne does; both are taken.
std::optional<bool> dark_from(GVariant* value) {
  GVariant* inner = value != nullptr ? g_variant_ref(value) : nullptr;
  for (int depth = 0;
       inner != nullptr && depth < 4 && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT);
       ++depth) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<bool> dark;
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(inner);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  if (inner != nullptr) g_variant_unref(inner);
  return dark;
}

}  // namespace

struct DesktopAppearance {
  GtkShell* shell = nullptr;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  guint subscription = 0;
  guint watch = 0;
  gulong gtk_handlers[2] = {0, 0};
  // Bumped at each read, so an answer that a later read overtook is dropped.
  std::uint64_t reads = 0;
};

namespace {

void read_color_scheme(DesktopAppearance& appearance, bool read_one);

struct Read {
  DesktopAppearance* appearance;
  std::uint64_t number;
  bool read_one;
};

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // The appearance record outlives every read: teardown cancels them and keeps the record.
  Read read = *static_cast<Read*>(data);
  delete static_cast<Read*>(data);
  DesktopAppearance& appearance = *read.appearance;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error != nullptr) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // Portals before version 2 know Read only.
    bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (cancelled || read.number != appearance.reads) return;
    if (old_portal && read.read_one) {
      read_color_scheme(appearance, false);
      return;
    }
    guarded(
        "the desktop's colour scheme",
        [&]() {
          appearance.shell->set_portal_preference(std::nullopt);
          return 0;
        },
        0);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  auto dark = dark_from(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (read.number != appearance.reads) return;
  guarded(
      "the desktop's colour scheme",
      [&]() {
        appearance.shell->set_portal_preference(dark);
        return 0;
      },
      0);
}

void read_color_scheme(DesktopAppearance& appearance, bool read_one) {
  if (appearance.bus == nullptr || appearance.cancel == nullptr) return;
  auto* read = new Read{&appearance, ++appearance.reads, read_one};
  g_dbus_connection_call(appearance.bus, kPortalName, kPortalPath, kSettingsInterface,
                         read_one ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, appearance.cancel, on_read, read);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* appearance = static_cast<DesktopAppearance*>(data);
  guarded(
      "the desktop's colour scheme",
      [&]() {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return 0;
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
          // A newer value than any read still on its way.
          ++appearance->reads;
          appearance->shell->set_portal_preference(dark_from(value));
        }
        g_variant_unref(value);
        return 0;
      },
      0);
}

void on_portal_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  read_color_scheme(*static_cast<DesktopAppearance*>(data), true);
}

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* appearance = static_cast<DesktopAppearance*>(data);
  guarded(
      "the desktop's colour scheme",
      [&]() {
        ++appearance->reads;
        appearance->shell->set_portal_preference(std::nullopt);
        return 0;
      },
      0);
}

// GTK's own setting changed (the desktop's settings daemon, or the portal's value we set): the
// windows with a theme of their own were just shown the screen-wide value and get theirs back.
void on_gtk_setting(GObject*, GParamSpec*, gpointer data) {
  auto* appearance = static_cast<DesktopAppearance*>(data);
  guarded(
      "the desktop's colour scheme",
      [&]() {
        appearance->shell->apply_appearance();
        return 0;
      },
      0);
}

}  // namespace

void GtkShell::watch_desktop_appearance() {
  if (appearance_ != nullptr) return;
  appearance_ = new DesktopAppearance();
  DesktopAppearance& appearance = *appearance_;
  appearance.shell = this;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    appearance.gtk_handlers[0] = g_signal_connect_after(settings, "notify::gtk-theme-name",
                                                        G_CALLBACK(on_gtk_setting), &appearance);
    appearance.gtk_handlers[1] =
        g_signal_connect_after(settings, "notify::gtk-application-prefer-dark-theme",
                               G_CALLBACK(on_gtk_setting), &appearance);
  }
  GError* error = nullptr;
  // The session bus is already open for the tray and the single-instance guard.
  appearance.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (appearance.bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;  // no session bus: GTK's own setting is the desktop's preference
  }
  appearance.cancel = g_cancellable_new();
  // The sender is the portal's name: GDBus matches it against the name's current owner, so no
  // other client of the bus can change the program's colours.
  appearance.subscription = g_dbus_connection_signal_subscribe(
      appearance.bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, &appearance, nullptr);
  // Appearing runs the first read; a portal that is only activatable is started by it on a
  // desktop that has one, so ask once at start as well.
  appearance.watch =
      g_bus_watch_name_on_connection(appearance.bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_portal_appeared, on_portal_vanished, &appearance, nullptr);
  read_color_scheme(appearance, true);
}

void GtkShell::stop_watching_desktop_appearance() {
  if (appearance_ == nullptr) return;
  DesktopAppearance& appearance = *appearance_;
  if (appearance.cancel != nullptr) {
    g_cancellable_cancel(appearance.cancel);
    // Cancelled calls still report once the loop turns; let them find the record.
    auto* cancel = appearance.cancel;
    appearance.cancel = nullptr;
    g_object_unref(cancel);
  }
  if (appearance.watch != 0) g_bus_unwatch_name(appearance.watch);
  if (appearance.subscription != 0)
    g_dbus_connection_signal_unsubscribe(appearance.bus, appearance.subscription);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (gulong handler : appearance.gtk_handlers)
      if (handler != 0) g_signal_handler_disconnect(settings, handler);
  }
  appearance.watch = 0;
  appearance.subscription = 0;
  appearance.gtk_handlers[0] = appearance.gtk_handlers[1] = 0;
  if (appearance.bus != nullptr) g_object_unref(appearance.bus);
  appearance.bus = nullptr;
}

void GtkShell::set_portal_preference(std::optional<bool> dark) {
  portal_dark_ = dark;
  apply_appearance();
}

void GtkShell::apply_appearance() {
  if (applying_appearance_) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  applying_appearance_ = true;
  // The desktop's preference, screen-wide: the portal's value, or GTK's own.
  gboolean desktop = FALSE;
  g_object_get(settings, kPreferDark, &desktop, nullptr);
  if (portal_dark_) {
    if ((desktop != FALSE) != *portal_dark_)
      g_object_set(settings, kPreferDark, *portal_dark_ ? TRUE : FALSE, nullptr);
  } else {
    gtk_settings_reset_property(settings, kPreferDark);
  }
  // GTK has just given every window the screen's variant again.
  for (auto& [label, window] : windows_)
    apply_window_theme(*window);
  applying_appearance_ = false;
}

void GtkShell::apply_window_theme(ShellWindow& window) {
  if (window.theme == WindowTheme::FollowSystem || !window.window) return;
  GdkWindow* surface = gtk_widget_get_window(window.window.get());
  if (surface == nullptr) return;  // realizing it applies the theme
  x11_set_theme_variant(surface, window.theme == WindowTheme::Dark ? "dark" : "light");
}

}  // namespace murlo::gtk
