#pragma once
// Start-up: describes the application, builds the configuration on its own thread, has the shell
// build the application and runs the event loop. Tests drive the pieces: the configuration
// builder can be replaced to provoke the fatal paths.
#include <functional>
#include <memory>

#include "app/app.h"
#include "shell/shell.h"

namespace murlo {

using ConfigBuilder = std::function<Result<std::shared_ptr<const AppConfig>>()>;

// Answers the process exit code when the shell's run() returns (the real shells never do).
int app_main(Shell& shell);
void on_run_event(App& app, RunEvent event);

ConfigBuilder default_config_builder();
// The application as start-up describes it to the shell: the components' settings and the
// program's handlers, bound to `app`.
AppDescription app_description(App& app);
int app_main(Shell& shell, const ConfigBuilder& build_config);

}  // namespace murlo
