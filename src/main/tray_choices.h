#pragma once
// What the tray menu's choices do: each calls the feature it names.
#include <string_view>

#include "app/app.h"

namespace murlo {

// The tray's menu handler (UI thread).
void on_tray_menu_event(App& app, std::string_view id);

}  // namespace murlo
