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
#include <cstddef>
#include <cstdint>
#include <exception>

#include "shell/gtk/gtk_shell_impl.h"
#include "shell/gtk/portal.h"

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
  DesktopPortal* portal = nullptr;
  GDBusConnection* bus = nullptr;  // the portal's; not owned
  bool stopped = false;
  guint subscription = 0;
  std::size_t presence = 0;
  gulong gtk_handlers[2] = {0, 0};
  // Bumped at each read, so an answer that a later read overtook is dropped.
  std::uint64_t reads = 0;
};

namespace {

void read_color_scheme(DesktopAppearance& appearance, bool read_one);

void set_preference(DesktopAppearance& appearance, std::optional<bool> dark) {
  guarded(
      "the desktop's colour scheme",
      [&]() {
        appearance.shell->set_portal_preference(dark);
        return 0;
      },
      0);
}

// The appearance record outlives every read: stopping keeps it, and answers then find it stopped.
void on_read(DesktopAppearance& appearance, std::uint64_t number, bool read_one, GVariant* reply,
             const GError* error) {
  if (appearance.stopped || number != appearance.reads) return;
  if (error != nullptr) {
    // Portals before version 2 know Read only.
    if (read_one && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      return read_color_scheme(appearance, false);
    }
    return set_preference(appearance, std::nullopt);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  auto dark = dark_from(value);
  g_variant_unref(value);
  set_preference(appearance, dark);
}

void read_color_scheme(DesktopAppearance& appearance, bool read_one) {
  if (appearance.portal == nullptr || appearance.stopped) return;
  const std::uint64_t number = ++appearance.reads;
  DesktopAppearance* record = &appearance;
  appearance.portal->call(kPortalPath, kSettingsInterface, read_one ? "ReadOne" : "Read",
                          g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                          5000, [record, number, read_one](GVariant* reply, const GError* error) {
                            on_read(*record, number, read_one, reply, error);
                          });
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

void on_portal_presence(DesktopAppearance& appearance, PortalPresence presence) {
  if (presence == PortalPresence::Appeared) return read_color_scheme(appearance, true);
  ++appearance.reads;
  set_preference(appearance, std::nullopt);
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
  DesktopPortal& portal = desktop_portal();
  appearance.portal = &portal;
  appearance.bus = portal.bus();
  if (appearance.bus == nullptr) return;  // no session bus: GTK's own setting is the preference
  // The sender is the portal's name: GDBus matches it against the name's current owner, so no
  // other client of the bus can change the program's colours.
  appearance.subscription = g_dbus_connection_signal_subscribe(
      appearance.bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, &appearance, nullptr);
  // Each portal that appears is read (the first one too: the watch reports it once it has heard
  // who holds the name).
  appearance.presence = portal.watch(
      [record = &appearance](PortalPresence presence) { on_portal_presence(*record, presence); });
  if (portal.present()) read_color_scheme(appearance, true);
}

void GtkShell::stop_watching_desktop_appearance() {
  if (appearance_ == nullptr) return;
  DesktopAppearance& appearance = *appearance_;
  appearance.stopped = true;
  if (appearance.portal != nullptr && appearance.presence != 0) {
    appearance.portal->unwatch(appearance.presence);
  }
  if (appearance.subscription != 0)
    g_dbus_connection_signal_unsubscribe(appearance.bus, appearance.subscription);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (gulong handler : appearance.gtk_handlers)
      if (handler != 0) g_signal_handler_disconnect(settings, handler);
  }
  appearance.presence = 0;
  appearance.subscription = 0;
  appearance.gtk_handlers[0] = appearance.gtk_handlers[1] = 0;
  appearance.portal = nullptr;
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
