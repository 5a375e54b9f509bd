#pragma once
// The bodies of the core commands, the router's own: the settings, the page's readiness, what the
// page asks about the desktop side, the external opener and start at login.
#include <functional>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"

namespace murlo {

struct Ui;

void set_ui_command(App& app, const Ui& ui);
void web_ready(App& app);
Json boot_state(App& app);
Json desktop_info(App& app);
// Answers through `answer` once the opener has reported (true: the handler started).
void open_external(App& app, std::string_view url, std::move_only_function<void(bool)> answer);
bool get_autostart(App& app);
bool set_autostart(App& app, bool enabled);

}  // namespace murlo
