// Start-up on the headless shell: the components, the configuration thread and the fatal stops.
#include "main/startup.h"
#include "app_fixture.h"

namespace murlo::testing {
namespace {

// With a working builder, app_main returns 0, builds the shell, runs set-up and leaves exactly one
// Ready run event.
TEST(Startup, RegistersTheComponentsInOrderAndRunsSetUp) {
  ScratchFolder roaming;
  HeadlessShell shell;
  shell.set_roaming_data_folder(roaming.path());
  EXPECT_EQ(app_main(shell, [] { return Result<std::shared_ptr<const AppConfig>>(test_config()); }),
            0);
  EXPECT_TRUE(shell.exit_codes().empty());
  // The exact order in which the components are registered is part of what is checked.
  EXPECT_EQ(shell.components(),
            (std::vector<std::string>{"single_instance", "url_opener", "updater", "login_start",
                                      "window_state", "global_shortcuts"}));
  ASSERT_NE(shell.description(), nullptr);
  // Bar and toast are left out of window-state tracking, and login start gets no extra arguments.
  EXPECT_EQ(shell.description()->window_state.excluded_windows,
            (std::vector<std::string>{"bar", "toast"}));
  EXPECT_TRUE(shell.description()->login_start_args.empty());
  EXPECT_TRUE(shell.window_exists("main"));
  EXPECT_EQ(shell.run_events(), std::vector<RunEvent>{RunEvent::Ready});
  // Stops the shell's threads before the shell leaves scope.
  shell.stop_threads();
}

TEST(Startup, ABrokenConfigurationEndsWith101BeforeAnyWindow) {
  HeadlessShell shell;
  const int code = app_main(shell, []() -> Result<std::shared_ptr<const AppConfig>> {
    // A failed result is reported once, with "configuration failed", and app_main stops before the
    // shell is built or any window exists.
    return fail("version `x.y` is not a semantic version");
  });
  EXPECT_EQ(code, 101);
  ASSERT_EQ(shell.stderr_lines().size(), 1u);
  EXPECT_NE(shell.stderr_lines()[0].find("configuration failed"), std::string::npos);
  EXPECT_FALSE(shell.built());
  EXPECT_FALSE(shell.window_exists("main"));
}

TEST(Startup, AThrowingConfigurationBuildEndsWith101Too) {
  HeadlessShell shell;
  const int code = app_main(shell, []() -> Result<std::shared_ptr<const AppConfig>> {
    // An exception from the builder is caught and ends like a failed result: code 101 and one
    // stderr line.
    throw std::runtime_error("out of luck");
  });
  EXPECT_EQ(code, 101);
  EXPECT_EQ(shell.stderr_lines().size(), 1u);
}

TEST(Startup, TheShellFailingToBuildIsFatal) {
  HeadlessShell shell;
  // The build failure's message is "error while building Murlo: " followed by the injected text,
  // and it is the only stderr line.
  shell.inject_failure(HeadlessOp::Build, "no display");
  EXPECT_EQ(app_main(shell, [] { return Result<std::shared_ptr<const AppConfig>>(test_config()); }),
            101);
  EXPECT_EQ(shell.stderr_lines(),
            std::vector<std::string>{"error while building Murlo: no display"});
}

TEST(Startup, TheRealConfigurationBuilds) {
  // Runs the production builder rather than test_config, so the shipped product name and version
  // text are checked.
  auto config = default_config_builder()();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ((*config)->product_name, "Murlo");
  EXPECT_EQ((*config)->version_text, "1.0.2");
}

}  // namespace
}  // namespace murlo::testing
