#pragma once
// Start-up pieces that tests drive: the configuration builder can be replaced to provoke the
// fatal paths.
#include <functional>
#include <memory>

#include "main/app.h"
#include "shell/shell.h"

namespace murlo {

using ConfigBuilder = std::function<Result<std::shared_ptr<const AppConfig>>()>;

ConfigBuilder default_config_builder();
// The application as start-up describes it to the shell: the components' settings and the
// program's handlers, bound to `app`.
AppDescription app_description(App& app);
int app_main(Shell& shell, const ConfigBuilder& build_config);

}  // namespace murlo
