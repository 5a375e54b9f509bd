#pragma once
// The router: every page command the access check admitted comes here.
#include "app/app.h"
#include "shell/shell.h"

namespace murlo {

// False when no command of that name exists.
bool route_command(App& app, Command command);

}  // namespace murlo
