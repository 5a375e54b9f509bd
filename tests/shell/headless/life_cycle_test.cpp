// Build, run, exit, restart, second instance, and the components around them.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace murlo {
namespace {

TEST(HeadlessLifeCycle, BuildRecordsTheComponentsAndRunCallsSetUpOnceThenReady) {
  HeadlessShell shell;
  int setups = 0;
  std::vector<RunEvent> events;
  AppDescription description;
  description.window_state.excluded_windows = {"bar", "toast"};
  description.setup = [&]() -> Status {
    ++setups;
    // Set-up runs on the UI thread, inside run and before any event reaches the callback.
    EXPECT_TRUE(shell.is_ui_thread());
    EXPECT_TRUE(events.empty()) << "set-up runs before Ready";
    return {};
  };
  ASSERT_TRUE(shell.build(std::move(description), std::make_shared<AppConfig>()));
  // A second build fails even though the first one succeeded.
  EXPECT_FALSE(shell.build(AppDescription{}, nullptr)) << "one application per shell";
  // Building records its components in this order.
  EXPECT_EQ(shell.components(),
            (std::vector<std::string>{"single_instance", "url_opener", "updater", "login_start",
                                      "window_state", "global_shortcuts"}));
  // The build record carries the description's window state, such as the excluded windows.
  EXPECT_EQ(shell.records_of("build")[0].detail["window_state"]["excluded_windows"],
            (Json{"bar", "toast"}));

  shell.run([&](RunEvent event) { events.push_back(event); });
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready}));
  EXPECT_TRUE(shell.exit_codes().empty());
  // A second run does not call set-up again.
  shell.run([&](RunEvent event) { events.push_back(event); });
  EXPECT_EQ(setups, 1) << "set-up runs once per process";
}

TEST(HeadlessLifeCycle, ASetUpErrorIsFatal) {
  HeadlessShell shell;
  AppDescription description;
  // A failing set-up prints its message as one stderr line, records exit code 101, and sends no
  // Ready.
  description.setup = []() -> Status { return fail("cannot create window main"); };
  ASSERT_TRUE(shell.build(std::move(description), std::make_shared<AppConfig>()));
  std::vector<RunEvent> events;
  shell.run([&](RunEvent event) { events.push_back(event); });
  EXPECT_TRUE(events.empty()) << "no Ready after a failed set-up";
  EXPECT_EQ(shell.stderr_lines(), (std::vector<std::string>{"cannot create window main"}));
  EXPECT_EQ(shell.exit_codes(), (std::vector<int>{101}));
}

TEST(HeadlessLifeCycle, BuildFailureIsInjectable) {
  HeadlessShell shell;
  // The injected text becomes the build error, and the shell stays unbuilt.
  shell.inject_failure(HeadlessOp::Build, "no display");
  auto built = shell.build(AppDescription{}, std::make_shared<AppConfig>());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "no display");
  EXPECT_FALSE(shell.built());
}

TEST(HeadlessLifeCycle, RequestExitReportsBothEventsThenTearsDownAndEnds) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(AppDescription{}, std::make_shared<AppConfig>()));
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main));
  std::vector<RunEvent> events;
  shell.run([&](RunEvent event) { events.push_back(event); });
  // request_exit sends ExitRequested and then Exit to the run callback. It also records the code,
  // tears down once, and removes the windows.
  ASSERT_TRUE(shell.request_exit(0));
  EXPECT_EQ(events,
            (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  EXPECT_EQ(shell.exit_codes(), (std::vector<int>{0}));
  EXPECT_EQ(shell.teardowns(), 1);
  EXPECT_FALSE(shell.window_exists("main"));
}

TEST(HeadlessLifeCycle, AnInstallerStartedOnExitEndsTheProcessItself) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.build(AppDescription{}, std::make_shared<AppConfig>()));
  std::array<std::uint8_t, 3> bytes{1, 2, 3};
  // On Exit the callback starts the installer and ends the process with 0 itself. The requested
  // code 7 is therefore never recorded.
  shell.run([&](RunEvent event) {
    if (event != RunEvent::Exit) return;
    if (shell.start_installer("murlo-setup.exe", bytes, {"/P", "/UPDATE"})) shell.exit_process(0);
  });
  ASSERT_TRUE(shell.request_exit(7));
  EXPECT_EQ(shell.exit_codes(), (std::vector<int>{0})) << "the installer's end, nothing after it";
  // A started installer is recorded with its file name, its bytes and its arguments as given.
  ASSERT_EQ(shell.installer_starts().size(), 1u);
  EXPECT_EQ(shell.installer_starts()[0].file_name, "murlo-setup.exe");
  EXPECT_EQ(shell.installer_starts()[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(shell.installer_starts()[0].args, (std::vector<std::string>{"/P", "/UPDATE"}));
  EXPECT_EQ(shell.teardowns(), 1);
}

// This shell is never built, yet creating a window and starting an installer are still tried here.
TEST(HeadlessLifeCycle, AnInstallerThatCannotStartLeavesTheProgramRunning) {
  HeadlessShell shell;
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main));
  // With the injected failure, the start returns that text and records nothing. It neither tears
  // down nor closes windows.
  shell.inject_failure(HeadlessOp::StartInstaller, "The system cannot find the file specified.");
  std::array<std::uint8_t, 1> bytes{0};
  auto started = shell.start_installer("murlo-setup.msi", bytes, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "The system cannot find the file specified.");
  EXPECT_TRUE(shell.installer_starts().empty());
  EXPECT_EQ(shell.teardowns(), 0);
  EXPECT_TRUE(shell.window_exists("main"));
}

TEST(HeadlessLifeCycle, RestartAndSecondInstanceAreRecordedAndDelivered) {
  HeadlessShell shell;
  std::vector<std::string> handed_over;
  AppDescription description;
  description.on_second_instance = [&](std::vector<std::string> args, std::string cwd) {
    handed_over = args;
    handed_over.push_back(cwd);
  };
  ASSERT_TRUE(shell.build(std::move(description), std::make_shared<AppConfig>()));
  shell.launch_second_instance({"--x"}, "/home/u");
  EXPECT_EQ(handed_over, (std::vector<std::string>{"--x", "/home/u"}));
  // restart counts one restart and one teardown.
  shell.restart();
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_EQ(shell.teardowns(), 1);
}

TEST(HeadlessComponents, PlatformIdentityArgsAndStandardError) {
  HeadlessShell shell;
  // The headless shell reports itself as windows on x86_64.
  EXPECT_EQ(shell.platform_name(), "windows");
  EXPECT_EQ(shell.platform_arch(), "x86_64");
  EXPECT_TRUE(shell.current_args().empty());
  shell.set_current_args({"--minimized"});
  EXPECT_EQ(shell.current_args(), (std::vector<std::string>{"--minimized"}));
  shell.write_stderr_line("[murlo] could not register Alt+Shift+KeyV for new_murl");
  EXPECT_EQ(shell.stderr_lines().back(), "[murlo] could not register Alt+Shift+KeyV for new_murl");
}

TEST(HeadlessComponents, LoginStartAndItsFailures) {
  HeadlessShell shell;
  EXPECT_EQ(shell.login_start_enabled(), false);
  ASSERT_TRUE(shell.turn_on_login_start());
  EXPECT_EQ(shell.login_start_enabled(), true);
  // The injected failure makes turning off fail, so login start stays on.
  shell.inject_failure(HeadlessOp::TurnOffLoginStart, "Access is denied. (os error 5)");
  auto off = shell.turn_off_login_start();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "Access is denied. (os error 5)");
  EXPECT_TRUE(shell.login_start());
  // A failure to read the state is reported as false, even though login start is still on.
  shell.inject_failure(HeadlessOp::LoginStartEnabled, "registry unreadable");
  EXPECT_FALSE(shell.login_start_enabled());
}

TEST(HeadlessComponents, UrlOpenerRecordsAndFails) {
  HeadlessShell shell;
  std::vector<Status> outcomes;
  auto record = [&](Status outcome) { outcomes.push_back(std::move(outcome)); };
  shell.open_url_externally(*Url::parse("https://app.murlo.example/help"), record);
  shell.inject_failure(HeadlessOp::OpenUrlExternally, "no handler", "mailto:a@b.c");
  shell.open_url_externally(*Url::parse("mailto:a@b.c"), record);
  ASSERT_EQ(outcomes.size(), 2u) << "on the UI thread the outcome is told at once";
  EXPECT_TRUE(outcomes[0]);
  EXPECT_FALSE(outcomes[1]);
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"https://app.murlo.example/help"}));
}

TEST(HeadlessComponents, HttpGetUsesTheTestsHandler) {
  HeadlessShell shell;
  HttpRequest request;
  request.url = "https://updates.murlo.example/desktop/update-windows-x86_64.json";
  // Without a handler the request fails but is still recorded, which is why three requests are
  // counted below.
  EXPECT_FALSE(shell.http_get(request)) << "no network without a handler";
  shell.set_http_handler([](const HttpRequest& asked) -> Result<HttpResponse> {
    if (asked.url.find("mirror") != std::string::npos) return fail("connection refused");
    return HttpResponse{204, ""};
  });
  EXPECT_EQ(shell.http_get(request)->status, 204);
  request.url = "https://updates-mirror.murlo.example/x";
  EXPECT_EQ(shell.http_get(request).error().message, "connection refused");
  EXPECT_EQ(shell.http_requests().size(), 3u);
}

TEST(HeadlessComponents, RoamingDataFolderIsAbsentUntilTheTestGivesOne) {
  HeadlessShell shell;
  // There is no roaming data folder until the test sets one.
  EXPECT_FALSE(shell.roaming_data_folder());
  shell.set_roaming_data_folder(std::filesystem::temp_directory_path());
  EXPECT_EQ(shell.roaming_data_folder(), std::filesystem::temp_directory_path());
}

}  // namespace
}  // namespace murlo
