#pragma once
// The router: every page command the access check admitted comes here.
#include "app/app.h"
#include "shell/shell.h"

namespace murlo {

// False when no command of that name exists.
bool route_command(App& app, Command command);
// A command the previous program of an update passed on (a capture it kept during the switch):
// routed as the bar page's own; anything but a capture is declined.
void route_passed_command(App& app, std::string name, Json args, Command::Responder answer);

}  // namespace murlo
