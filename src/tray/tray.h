#pragma once
// The tray menu: its items, kept for relabelling and for inserting and removing the waiting line
// and the update item.
#include <functional>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"
#include "support/guarded.h"

namespace murlo {

struct TrayItems {
  MenuHandle menu;
  MenuItemHandle waiting;  // disabled; in the menu only while waiting_shown
  MenuItemHandle new_murl;
  MenuItemHandle voice;
  MenuItemHandle screenshot;
  MenuItemHandle open;
  MenuItemHandle update;  // in the menu only while update_shown
  MenuItemHandle quit;
  Guarded<bool> waiting_shown;
  Guarded<bool> update_shown;
};

struct Ui;

// Creates the menu and the tray icon and registers the items in `app.tray`. `on_choice` gets the
// id of the item chosen ("new_murl", "voice", "screenshot", "open", "update", "quit").
Status build_tray(App& app, std::function<void(std::string_view id)> on_choice);
// Gives the items the labels of the settings' language.
void relabel_tray(App& app, const Ui& ui);
// Relabels the waiting line with the number of queued murls and shows or hides it.
void refresh_tray_waiting(App& app);

}  // namespace murlo
