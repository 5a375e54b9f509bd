#pragma once
// A whole program on the headless shell: a temporary data folder, the program's configuration
// with a test origin, the application handle, and helpers to run set-up as start-up would and
// to call commands as the pages do.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/task_runtime.h"
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "main/core_commands.h"
#include "main/router.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main/tray_choices.h"
#include "main_window/main_window.h"
#include "shell/headless/headless_shell.h"
#include "shortcuts/shortcuts.h"
#include "state/app_state.h"
#include "tray/tray.h"

#include "scratch_folder.h"

namespace murlo::testing {

inline constexpr std::string_view kWebOrigin = "https://app.murlo.test";
inline constexpr std::string_view kWebPage = "https://app.murlo.test/notes?x=1#top";
inline constexpr std::string_view kBootPage = "murlo://localhost/index.html";
inline constexpr std::string_view kBarPage = "murlo://localhost/bar.html";

inline std::shared_ptr<const AppConfig> test_config() {
  BuildValues values = default_build_values();
  values.web_origin = std::string(kWebOrigin);
  auto config = build_app_context_from(values, embedded_assets());
  if (!config) throw std::runtime_error(config.error().message);
  return std::make_shared<AppConfig>(std::move(*config));
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    shell.set_roaming_data_folder(roaming.path());
    app = std::make_unique<App>(shell, test_config());
    app->tasks = std::make_shared<TaskRuntime>();
  }
  ~AppTest() override { shell.stop_threads(); }

  std::filesystem::path data_folder() const { return roaming.path() / app->config->identifier; }

  // Set-up as start-up runs it: the shell builds the application with the program's handlers
  // and runs the set-up hook.
  void start() {
    App& a = *app;
    AppDescription description = app_description(a);
    ASSERT_TRUE(shell.build(std::move(description), app->config));
    shell.run([&a](RunEvent event) { on_run_event(a, event); });
  }

  // The web application loads and reports itself ready.
  void web_app_ready() {
    shell.fire_page_load("main", kWebPage, PageLoadEvent::Started);
    shell.fire_page_load("main", kWebPage, PageLoadEvent::Finished);
    auto reply = shell.call_command("main", kWebPage, "web_ready", Json::object());
    ASSERT_TRUE(reply.wait().ok);
  }

  Json call_ok(std::string_view window, std::string_view page, std::string_view name,
               Json args = Json::object()) {
    auto reply = shell.call_command(window, page, name, std::move(args));
    const CommandReply& answer = reply.wait();
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? answer.json() : Json();
  }

  ScratchFolder roaming;
  std::unique_ptr<App> app;
  HeadlessShell shell;  // declared last: destroyed first, so its threads end before the App goes
};

}  // namespace murlo::testing
