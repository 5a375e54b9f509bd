#pragma once
// The real shell the executable runs on. The build compiles exactly one definition, the one of
// the shell it picked (platform_shell_<name>.cpp, see MURLO_SHELL); nothing else of the program
// knows which shell it is.
#include <memory>

#include "shell/shell.h"

namespace murlo {

// Must be called on the thread that will run the event loop (the main thread). `argv` must
// outlive the shell.
std::unique_ptr<Shell> make_platform_shell(int argc, char** argv);

}  // namespace murlo
