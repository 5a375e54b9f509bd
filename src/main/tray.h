#pragma once
// The tray menu: its items, kept for relabelling and for inserting and removing the waiting line
// and the update item.
#include <string_view>

#include "main/app.h"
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

// The tray's menu handler (UI thread).
void on_tray_menu_event(App& app, std::string_view id);
// Relabels the waiting line with the number of queued murls and shows or hides it.
void refresh_tray_waiting(App& app);

}  // namespace murlo
