// The tray: a StatusNotifierItem through libayatana-appindicator3, whose GTK menu the tray host
// reads over D-Bus (com.canonical.dbusmenu). Menu items are plain text items with ids; they can
// be inserted, appended, removed and relabelled at any time, and keep living while out of a menu.
// Without a tray host the indicator has nowhere to show and the program simply runs on.
#include <libayatana-appindicator/app-indicator.h>

#include <exception>
#include <map>

#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

// One menu entry. It is owned by Tray::items through a unique_ptr, and the activate handler
// receives a raw pointer to it, so the Item's address must stay fixed for as long as the
// connection lives.
struct Item {
  // Lets on_activate reach the tray's on_menu_event from the item alone.
  Tray* tray = nullptr;
  // The Item's own reference to the widget is what menu_remove relies on to keep a removed entry
  // for later reuse.
  GObjectPtr<GtkWidget> widget;  // a GtkMenuItem
  std::string id;
  std::optional<SignalConnection> activate;
};

}  // namespace

// Items and menus draw handles from one shared counter, so no item handle equals a menu handle.
// The counter starts at 1, so a handle of value 0 is never issued.
struct Tray {
  std::map<std::uint64_t, std::unique_ptr<Item>> items;
  std::map<std::uint64_t, GObjectPtr<GtkWidget>> menus;  // GtkMenu
  std::uint64_t next_handle = 1;
  // Set only by create_tray. Whether it is present is the single test for "a tray exists", both in
  // create_tray and in remove_tray.
  GObjectPtr<AppIndicator> indicator;
  std::function<void(std::string_view)> on_menu_event;
};

void GtkShell::make_tray() {
  tray_.reset(new Tray());
}

// Deleting the Tray destroys every Item and menu in its maps, together with the references they
// hold.
void EndComponent::operator()(Tray* tray) const {
  delete tray;
}

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  guarded("the tray menu handler", [&]() {
    // A copy: the handler may change the menu, and with it this item.
    std::string id = item->id;
    // The handler is copied as well. If it calls remove_tray, which clears on_menu_event, the
    // function object it is running in is not destroyed underneath it.
    auto handler = item->tray->on_menu_event;
    if (handler) handler(id);
  });
}

// An unknown handle gives nullptr. A menu handle passed here also finds nothing, because the two
// kinds never share a value.
Item* find_item(Tray& tray, MenuItemHandle handle) {
  auto it = tray.items.find(handle.value);
  return it == tray.items.end() ? nullptr : it->second.get();
}

GtkWidget* find_menu(Tray& tray, MenuHandle handle) {
  auto it = tray.menus.find(handle.value);
  return it == tray.menus.end() ? nullptr : it->second.get();
}

// Icon names on the bus must be plain theme names: letters, digits, '-' and '_'.
std::string icon_name_for(const std::string& identifier) {
  // Each byte of the identifier that is not an ASCII letter or digit becomes '-', then "-tray" is
  // added; for example "my.app 2" gives "my-app-2-tray".
  std::string name;
  for (char c : identifier) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(plain ? c : '-');
  }
  return name + "-tray";
}

// The tray host is another process: it loads the icon from a file, found through a theme path.
Result<std::pair<std::filesystem::path, std::string>> write_icon(const RgbaImage& icon,
                                                                 const std::string& identifier) {
  // The pixel buffer must hold exactly four bytes per pixel. A 16×16 icon needs 1024 bytes, and
  // the product is formed in size_t.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail("the icon has no pixels");
  }
  auto folder = private_runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path icons = *folder / (identifier + ".icons");
  if (g_mkdir_with_parents(icons.c_str(), 0700) != 0)
    return fail("cannot create " + icons.string());
  // The GdkPixbuf keeps its own reference to these bytes, so dropping ours right after creating it
  // leaves the pixels alive.
  GBytes* raw = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(raw, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
  g_bytes_unref(raw);
  if (!pixbuf) return fail("cannot make the icon image");
  std::string name = icon_name_for(identifier);
  std::filesystem::path file = icons / (name + ".png");
  // The image is written under a temporary name and then renamed. The tray host, reading from
  // another process, therefore never loads a half-written PNG, and a failed save leaves any
  // earlier icon in place.
  std::filesystem::path temporary = icons / (name + ".png.tmp");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), temporary.c_str(), "png", &error, nullptr)) {
    std::string message = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return fail("cannot write the tray icon: " + message);
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) return fail("cannot write the tray icon");
  // Returns the folder, which becomes the indicator's icon theme path, and the bare icon name
  // without ".png".
  return std::pair{icons, name};
}

}  // namespace

Result<MenuItemHandle> GtkShell::create_menu_item(std::string_view id, std::string_view text,
                                                  bool enabled) {
  // The item is created outside any menu. It only appears once create_menu, menu_insert or
  // menu_append places it.
  return on_ui([&]() -> Result<MenuItemHandle> {
    std::string label(text);
    auto item = std::make_unique<Item>();
    item->tray = &tray();
    item->widget = GObjectPtr<GtkWidget>::retain(gtk_menu_item_new_with_label(label.c_str()));
    if (!item->widget) return fail("cannot create a menu item");
    item->id = std::string(id);
    gtk_widget_set_sensitive(item->widget.get(), enabled ? TRUE : FALSE);
    gtk_widget_show(item->widget.get());
    // The pointer stays valid after the move below, because moving the unique_ptr into the map
    // does not move the Item itself.
    Item* raw = item.get();
    raw->activate.emplace(raw->widget.get(), g_signal_connect(raw->widget.get(), "activate",
                                                              G_CALLBACK(on_activate), raw));
    MenuItemHandle handle{tray().next_handle++};
    tray().items.emplace(handle.value, std::move(item));
    return handle;
  });
}

// Every handle is checked before the menu is built. A failure therefore leaves no item attached,
// and the second loop can dereference find_item without a check.
Result<MenuHandle> GtkShell::create_menu(const std::vector<MenuItemHandle>& items) {
  return on_ui([&]() -> Result<MenuHandle> {
    for (MenuItemHandle handle : items) {
      Item* item = find_item(tray(), handle);
      if (item == nullptr) return fail("no such menu item");
      // An item may sit in at most one menu at a time.
      if (gtk_widget_get_parent(item->widget.get()) != nullptr) {
        return fail("menu item " + item->id + " is already in a menu");
      }
    }
    auto menu = GObjectPtr<GtkWidget>::retain(gtk_menu_new());
    if (!menu) return fail("cannot create a menu");
    for (MenuItemHandle handle : items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), find_item(tray(), handle)->widget.get());
    }
    gtk_widget_show(menu.get());
    MenuHandle handle{tray().next_handle++};
    tray().menus.emplace(handle.value, std::move(menu));
    return handle;
  });
}

Status GtkShell::create_tray(TraySpec spec) {
  return on_ui([&]() -> Status {
    Tray& t = tray();
    // Only one tray at a time. After remove_tray clears the indicator, create_tray may run again
    // with the existing menus and items.
    if (t.indicator) return fail("the tray already exists");
    GtkWidget* menu = find_menu(tray(), spec.menu);
    if (menu == nullptr) return fail("no such menu");
    if (spec.id.empty()) return fail("the tray needs an id");

    // The configured identifier, when there is one, names both the icon folder and the icon.
    // spec.id still names the indicator itself.
    std::string identifier = config() != nullptr ? config()->identifier : spec.id;
    std::optional<std::pair<std::filesystem::path, std::string>> icon;
    if (spec.icon) {
      // Without its picture the tray still works; a generic icon stands in.
      if (auto written = write_icon(*spec.icon, identifier)) icon = std::move(*written);
    }
    const char* icon_name = icon ? icon->second.c_str() : "application-x-executable";
    auto indicator = GObjectPtr<AppIndicator>::adopt(
        app_indicator_new(spec.id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator) return fail("cannot create the tray icon");
    // The theme path is set only when the file was written, so the host can resolve the custom
    // name. The generic name needs no path.
    if (icon) app_indicator_set_icon_theme_path(indicator.get(), icon->first.c_str());
    app_indicator_set_icon_full(indicator.get(), icon_name, spec.tooltip.c_str());
    app_indicator_set_title(indicator.get(), spec.tooltip.c_str());
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    // The indicator and handler are stored only once every step has succeeded, so a failed call
    // leaves no half-made tray behind.
    t.indicator = std::move(indicator);
    t.on_menu_event = std::move(spec.on_menu_event);
    return {};
  });
}

// Relabelling works whether or not the item is currently in a menu.
Status GtkShell::relabel_menu_entry(MenuItemHandle handle, std::string_view text) {
  return on_ui([&]() -> Status {
    Item* item = find_item(tray(), handle);
    if (item == nullptr) return fail("no such menu item");
    std::string label(text);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget.get()), label.c_str());
    return {};
  });
}

Status GtkShell::menu_insert(MenuHandle menu_handle, MenuItemHandle handle, std::size_t position) {
  return on_ui([&]() -> Status {
    GtkWidget* menu = find_menu(tray(), menu_handle);
    Item* item = find_item(tray(), handle);
    if (menu == nullptr || item == nullptr) return fail("no such menu or menu item");
    if (gtk_widget_get_parent(item->widget.get()) != nullptr) {
      return fail("menu item " + item->id + " is already in a menu");
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    std::size_t count = g_list_length(children);
    g_list_free(children);
    // Position equal to the child count appends. With three items, position 3 adds at the end,
    // while position 4 fails.
    if (position > count) return fail("position past the end of the menu");
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item->widget.get(), static_cast<gint>(position));
    return {};
  });
}

Status GtkShell::menu_append(MenuHandle menu_handle, MenuItemHandle handle) {
  return on_ui([&]() -> Status {
    GtkWidget* menu = find_menu(tray(), menu_handle);
    Item* item = find_item(tray(), handle);
    if (menu == nullptr || item == nullptr) return fail("no such menu or menu item");
    if (gtk_widget_get_parent(item->widget.get()) != nullptr) {
      return fail("menu item " + item->id + " is already in a menu");
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item->widget.get());
    return {};
  });
}

Status GtkShell::menu_remove(MenuHandle menu_handle, MenuItemHandle handle) {
  return on_ui([&]() -> Status {
    GtkWidget* menu = find_menu(tray(), menu_handle);
    Item* item = find_item(tray(), handle);
    if (menu == nullptr || item == nullptr) return fail("no such menu or menu item");
    // The item's parent must be exactly this menu. An item in another menu, or in none, is
    // refused.
    if (gtk_widget_get_parent(item->widget.get()) != menu) {
      return fail("menu item " + item->id + " is not in this menu");
    }
    // The item's own reference keeps it alive for a later insertion.
    gtk_container_remove(GTK_CONTAINER(menu), item->widget.get());
    return {};
  });
}

void remove_tray(GtkShell& shell) {
  Tray& t = shell.tray();
  if (!t.indicator) return;
  // The indicator is turned passive before the last reference is dropped. The menus and items stay
  // in the Tray for a later create_tray.
  app_indicator_set_status(t.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  t.indicator.reset();
  t.on_menu_event = nullptr;
}

}  // namespace murlo::gtk
