#pragma once
// Set-up: everything the program keeps for its whole life, created once when the event loop is
// ready.
#include "app/app.h"
#include "shell/shell.h"

namespace murlo {

Status setup_app(App& app);

}  // namespace murlo
