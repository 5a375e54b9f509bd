// Set-up on the headless shell: windows, tray, states, threads, and the failures that end it.
#include "app_fixture.h"
#include "test_files.h"
#include "update/pending_update.h"

namespace murlo::testing {
namespace {

// Fixture over AppTest that lets a test place files in the data folder before start(), so that
// set-up reads them on its first pass.
class SetupTest : public AppTest {
 protected:
  void write_data_file(const std::string& name, const std::string& text) {
    // Writes the text as raw bytes to data_folder()/name. It has an effect only if called before
    // start().
    write_file_bytes(data_folder() / name, text);
  }
};

TEST_F(SetupTest, ThreeWindowsWithTheirAttributes) {
  start();
  // A non-empty exit-code list means set-up stopped, and the first stderr line is printed as the
  // reason.
  ASSERT_TRUE(shell.exit_codes().empty()) << shell.stderr_lines().front();

  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.page, "index.html");
  EXPECT_EQ(main->spec.title, "Murlo");
  EXPECT_EQ(main->spec.width, 1280);
  EXPECT_EQ(main->spec.height, 820);
  EXPECT_EQ(main->spec.min_width, 420);
  EXPECT_EQ(main->spec.min_height, 600);
  EXPECT_TRUE(main->spec.decorations);
  // All three page hooks must be installed on main. They are checked as one conjunction, so a
  // failure does not say which hook is missing.
  EXPECT_TRUE(main->spec.on_navigation && main->spec.on_new_window && main->spec.on_page_load);
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_EQ(shell.focused_window(), "main");

  // The label is copied as a std::string so that label + ".html" builds the expected page, e.g.
  // "bar" gives "bar.html".
  for (std::string label : {"bar", "toast"}) {
    auto window = shell.window(label);
    ASSERT_TRUE(window) << label;
    EXPECT_EQ(window->spec.page, label + ".html");
    EXPECT_EQ(window->spec.width, 720) << label;
    EXPECT_EQ(window->spec.height, 72) << label;
    EXPECT_FALSE(window->spec.visible) << label;
    EXPECT_FALSE(window->spec.resizable) << label;
    EXPECT_FALSE(window->spec.decorations) << label;
    EXPECT_TRUE(window->spec.transparent) << label;
    EXPECT_TRUE(window->spec.always_on_top) << label;
    EXPECT_TRUE(window->spec.skip_taskbar) << label;
    EXPECT_FALSE(shell.visible(label)) << label;
  }
  // The two overlay windows share every attribute above and differ only in shadow, focusability
  // and click-through, which are checked one by one here.
  EXPECT_EQ(shell.window("bar")->spec.shadow, true);
  EXPECT_EQ(shell.window("toast")->spec.shadow, false);
  EXPECT_FALSE(shell.window("toast")->spec.focusable);
  EXPECT_FALSE(shell.window("toast")->spec.focused);
  // click_through reports state the shell applied to the toast after creation, not a field of its
  // spec.
  EXPECT_TRUE(shell.click_through("toast"));
  // Every window's page is watched; the bar also goes when it loses the focus.
  EXPECT_EQ(shell.window("main")->event_handlers, 1u);
  EXPECT_EQ(shell.window("bar")->event_handlers, 2u);
  EXPECT_EQ(shell.window("toast")->event_handlers, 1u);
}

TEST_F(SetupTest, OnlyTheBarMayRecordAndOnlyMainHasAWebProcessOfItsOwn) {
  // What a shell grants a page follows these attributes alone: a microphone on another window
  // would let its page record, and main sharing the embedded pages' process would put the
  // remote site beside their commands.
  start();
  // Pairs each label with the two grants its spec must carry.
  struct Expected {
    std::string label;
    bool microphone;
    bool own_web_process;
  };
  const std::vector<Expected> expected = {
      {"main", false, true},
      {"bar", true, false},
      {"toast", false, false},
  };
  for (const Expected& e : expected) {
    auto window = shell.window(e.label);
    ASSERT_TRUE(window) << e.label;
    EXPECT_EQ(window->spec.microphone, e.microphone) << e.label;
    EXPECT_EQ(window->spec.own_web_process, e.own_web_process) << e.label;
  }
  // Checks the same grants again from the shell's create_window records, so what the shell was
  // asked for matches the stored spec. The size check also pins the count at three windows.
  auto created = shell.records_of("create_window");
  ASSERT_EQ(created.size(), expected.size());
  for (const ShellRecord& record : created) {
    // The expected value follows from the label: target "bar" gives microphone true and
    // own_web_process false, and "main" gives the reverse.
    EXPECT_EQ(record.detail["microphone"], record.target == "bar") << record.target;
    EXPECT_EQ(record.detail["own_web_process"], record.target == "main") << record.target;
  }
}

TEST_F(SetupTest, TheTrayStartsWithFiveItemsAndTheStatesAreRegistered) {
  start();
  // With an empty outbox there is no "waiting" entry at the top. Queued murls prepend it, as the
  // next test shows.
  EXPECT_EQ(shell.tray_menu_ids(),
            (std::vector<std::string>{"new_murl", "voice", "screenshot", "open", "quit"}));
  EXPECT_EQ(shell.tray_menu_texts(),
            (std::vector<std::string>{"New murl", "Murl by voice", "Murl a screenshot",
                                      "Open Murlo", "Quit Murlo"}));
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "murlo");
  EXPECT_EQ(tray->tooltip, "Murlo");
  // The tray has an icon exactly when the configuration has a default window icon.
  EXPECT_EQ(tray->icon.has_value(), app->config->default_window_icon.has_value());
  // The "waiting" item exists and is disabled, although it is absent from tray_menu_ids while
  // nothing is queued.
  auto waiting = shell.menu_item("waiting");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->enabled);
  // All four shared parts exist after set-up, and no update is pending at start.
  EXPECT_TRUE(app->state && app->tray && app->shortcuts && app->pending_update);
  EXPECT_FALSE(is_update_pending(*app));
  // Three global shortcuts are registered. When one is refused, set-up continues with two.
  EXPECT_EQ(shell.registered_shortcuts().size(), 3u);
}

TEST_F(SetupTest, StoredSettingsAndQueuedMurlsShowFromTheFirstMoment) {
  // Both {{count}} placeholders are replaced, so three queued murls give "3 / 3". tray_quit
  // replaces the quit label.
  write_data_file(
      "ui.json",
      R"({"theme":"dark","strings":{"tray_quit":"Leave","tray_waiting":"{{count}} / {{count}}"}})");
  // Builds a JSON array of three murls with ids d1-1, d1-2 and d1-3, with commas only between
  // elements.
  std::string murls = "[";
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) murls += ",";
    murls += R"({"id":"d1-)" + std::to_string(i) + R"(","text":"t","created_ms":1})";
  }
  write_data_file("outbox.json", murls + "]");
  start();
  // With murls queued, "waiting" becomes the first item and the five usual items follow in their
  // order.
  EXPECT_EQ(shell.tray_menu_ids(), (std::vector<std::string>{"waiting", "new_murl", "voice",
                                                             "screenshot", "open", "quit"}));
  EXPECT_EQ(shell.tray_menu_texts().front(), "3 / 3");
  EXPECT_EQ(shell.tray_menu_texts().back(), "Leave");
  // The stored theme "dark" is applied to the bar window from the start.
  EXPECT_EQ(shell.theme("bar"), WindowTheme::Dark);
}

TEST_F(SetupTest, TheMainWindowIsShownEvenWhenItWasClosedToTheTray) {
  start();
  // request_close answers false: the close is refused and main is hidden instead of destroyed.
  EXPECT_FALSE(shell.request_close("main"));
  EXPECT_FALSE(shell.visible("main"));
  // Main is both hidden and minimized, so the launch must undo both.
  shell.set_minimized("main", true);
  // The second instance's arguments and working folder do not matter; any launch brings main back,
  // restored and focused.
  shell.launch_second_instance({"--ignored"}, "/tmp");
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_FALSE(shell.window("main")->minimized);
  EXPECT_EQ(shell.focused_window(), "main");
}

// Each case builds its own shell, folder and App, so a failure injected in one case cannot leak
// into the next.
TEST_F(SetupTest, FailuresThatEndSetUp) {
  struct Case {
    HeadlessOp op;
    std::string target;
  };
  const std::vector<Case> cases = {
      {HeadlessOp::CreateWindow, "main"},
      {HeadlessOp::CreateWindow, "bar"},
      {HeadlessOp::CreateWindow, "toast"},
      {HeadlessOp::CreateMenuItem, "quit"},
      {HeadlessOp::CreateMenuItem, "waiting"},
      {HeadlessOp::CreateMenu, ""},
      {HeadlessOp::CreateTray, ""},
      {HeadlessOp::StartThread, ""},
  };
  for (const Case& c : cases) {
    HeadlessShell local;
    ScratchFolder folder;
    // A fresh roaming folder per case, so no data written in an earlier case is read.
    local.set_roaming_data_folder(folder.path());
    local.inject_failure(c.op, "refused by the test", c.target);
    App local_app(local, app->config);
    AppDescription description;
    // setup and router capture local_app by reference, so it must outlive run(). Both live in this
    // loop iteration.
    description.setup = [&local_app] { return setup_app(local_app); };
    description.router = [&local_app](Command command) {
      return route_command(local_app, std::move(command));
    };
    // Building succeeds; the injected failure happens later, when run() performs set-up.
    ASSERT_TRUE(local.build(std::move(description), app->config));
    // Run events are ignored; only the exit codes and stderr are checked.
    local.run([](RunEvent) {});
    // Each failing step ends with exactly one exit code, 101, and the injected message reaches the
    // last stderr line.
    EXPECT_EQ(local.exit_codes(), std::vector<int>{101}) << c.target;
    ASSERT_FALSE(local.stderr_lines().empty()) << c.target;
    EXPECT_NE(local.stderr_lines().back().find("refused by the test"), std::string::npos);
    // Stops worker threads before local and local_app leave scope at the end of the iteration.
    local.stop_threads();
  }
}

TEST_F(SetupTest, FailuresThatSetUpAbsorbs) {
  // A window handler, click-through, theme and one shortcut all fail, yet none of these stops
  // set-up.
  shell.inject_failure(HeadlessOp::AddWindowEventHandler, "no", "bar");
  shell.inject_failure(HeadlessOp::SetClickThrough, "no", "toast");
  shell.inject_failure(HeadlessOp::SetWindowTheme, "no", "bar");
  shell.refuse_shortcut(*parse_accelerator("Alt+Shift+KeyV"));
  start();
  EXPECT_TRUE(shell.exit_codes().empty());
  // Only the refused voice shortcut is missing, 3 − 1 = 2. It alone writes a stderr line; the
  // three window failures print nothing.
  EXPECT_EQ(shell.registered_shortcuts().size(), 2u);
  EXPECT_EQ(shell.stderr_lines(),
            std::vector<std::string>{"[murlo] could not register Alt+Shift+KeyV for voice"});
}

}  // namespace
}  // namespace murlo::testing
