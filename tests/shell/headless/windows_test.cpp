// Windows and pages: creation with attributes, operations, recording, user events, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace murlo {
namespace {

// Builds a hidden, frameless, transparent, top-most 720x72 window with a microphone. Tests use it
// as "bar" or copy it under another label.
WindowSpec bar_spec() {
  WindowSpec spec;
  spec.label = "bar";
  spec.page = "bar.html";
  spec.title = "Murlo";
  spec.width = 720;
  spec.height = 72;
  spec.visible = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.shadow = true;
  spec.microphone = true;
  return spec;
}

// Leaves visibility unset, and the window then comes up visible and focused, as the first test
// shows. The 420x600 minimum is what set_window_size clamps to.
WindowSpec main_spec() {
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.width = 1280;
  spec.height = 820;
  spec.min_width = 420;
  spec.min_height = 600;
  return spec;
}

TEST(HeadlessWindows, CreationKeepsTheAttributesAndRefusesADuplicateLabel) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(bar_spec()));
  auto bar = shell.window("bar");
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->spec.page, "bar.html");
  EXPECT_TRUE(bar->spec.transparent);
  // shadow is optional, so the check compares against a set true and not just a truthy value.
  EXPECT_EQ(bar->spec.shadow, std::optional<bool>(true));
  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_EQ(shell.size("bar"), (std::pair<double, double>{720, 72}));
  // "bar" is created hidden, so no window holds the focus yet.
  EXPECT_EQ(shell.focused_window(), std::nullopt) << "a hidden window does not take the focus";

  // Creation records one entry whose detail holds every spec attribute. Unset options appear as
  // null, and attributes the spec never set appear with their defaults.
  auto created = shell.records_of("create_window");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, "bar");
  EXPECT_EQ(created[0].detail["always_on_top"], true);
  EXPECT_EQ(created[0].detail["min_width"], nullptr);
  EXPECT_EQ(created[0].detail["microphone"], true);
  EXPECT_EQ(created[0].detail["own_web_process"], false);

  // Labels are unique while the window exists; a second "bar" is refused and the first is left as
  // it was.
  auto again = shell.create_window(bar_spec());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window labelled \"bar\" already exists");

  ASSERT_TRUE(shell.create_window(main_spec()));
  // main_spec leaves visibility unset, and the window comes up shown and takes the focus.
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_EQ(shell.focused_window(), "main");
}

TEST(HeadlessWindows, OperationsChangeTheWindowAndAreRecordedInOrder) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(bar_spec()));
  ASSERT_TRUE(shell.create_window(main_spec()));
  // A negative x is accepted, which places the window on a monitor to the left of the origin.
  ASSERT_TRUE(shell.set_window_position("bar", {-1920, 240}));
  ASSERT_TRUE(shell.show_window("bar"));
  ASSERT_TRUE(shell.focus_window("bar"));
  ASSERT_TRUE(shell.set_window_theme("bar", WindowTheme::Dark));
  ASSERT_TRUE(shell.set_click_through("bar", true));
  ASSERT_TRUE(shell.set_window_size("bar", 720, 144));
  ASSERT_TRUE(shell.set_window_size("main", 100, 100));

  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(shell.focused_window(), "bar");
  EXPECT_EQ(shell.theme("bar"), WindowTheme::Dark);
  EXPECT_TRUE(shell.click_through("bar"));
  EXPECT_EQ(shell.position("bar").x, -1920);
  EXPECT_EQ(shell.window_corner_position("bar")->y, 240);
  EXPECT_EQ(shell.size("bar"), (std::pair<double, double>{720, 144}));
  // Asking for 100x100 is below main's 420x600 minimum, so both sides are raised to it.
  EXPECT_EQ(shell.size("main"), (std::pair<double, double>{420, 600})) << "held at its smallest";
  EXPECT_EQ(shell.is_window_visible("bar"), true);

  ASSERT_TRUE(shell.hide_window("bar"));
  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_EQ(shell.focused_window(), std::nullopt) << "hiding the focused window drops the focus";

  std::vector<std::string> ops;
  // Only entries targeting "bar" are kept, so main's resize is left out.
  for (const auto& entry : shell.records()) {
    if (entry.target == "bar") ops.push_back(entry.op);
  }
  // Of the read calls, only window_corner_position and is_window_visible are recorded. The
  // test-side checks such as visible, theme and size leave no record.
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "set_window_position", "show_window",
                                           "focus_window", "set_window_theme", "set_click_through",
                                           "set_window_size", "window_corner_position",
                                           "is_window_visible", "hide_window"}));
}

TEST(HeadlessWindows, AWindowThatCannotTakeTheFocusDoesNotGetIt) {
  HeadlessShell shell;
  WindowSpec toast = bar_spec();
  toast.label = "toast";
  // With focusable false, show and focus both succeed, but the focus never moves to this window.
  toast.focusable = false;
  toast.focused = false;
  ASSERT_TRUE(shell.create_window(toast));
  ASSERT_TRUE(shell.show_window("toast"));
  ASSERT_TRUE(shell.focus_window("toast"));
  EXPECT_EQ(shell.focused_window(), std::nullopt);
}

TEST(HeadlessWindows, EveryOperationOnAMissingWindowFails) {
  HeadlessShell shell;
  const std::string missing = "no window labelled \"ghost\"";
  Url page = *Url::parse("https://app.murlo.example/");
  // Every call that returns a Status fails with the same "no window" message.
  std::vector<Status> answers = {
      shell.show_window("ghost"),
      shell.hide_window("ghost"),
      shell.focus_window("ghost"),
      shell.unminimize_window("ghost"),
      shell.set_window_position("ghost", {}),
      shell.set_window_size("ghost", 1, 1),
      shell.set_window_theme("ghost", WindowTheme::Light),
      shell.set_click_through("ghost", true),
      shell.send_page_event("ghost", "ui", "{}"),
      shell.run_script_in_page("ghost", "1"),
      shell.load_url("ghost", page),
      shell.add_window_event_handler("ghost", [](std::string_view, WindowEvent&) {}),
  };
  for (const Status& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, missing);
  }
  EXPECT_FALSE(shell.is_window_visible("ghost"));
  EXPECT_FALSE(shell.window_corner_position("ghost"));
  EXPECT_FALSE(shell.window_exists("ghost"));
  // The test-side accessor throws instead of returning an error.
  EXPECT_THROW((void)shell.visible("ghost"), std::out_of_range);
}

TEST(HeadlessWindows, PagesReceiveEventsScriptsAndAddressesInOrder) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(main_spec()));
  ASSERT_TRUE(shell.create_window(bar_spec()));
  ASSERT_TRUE(shell.send_page_event("bar", "ui", R"({"theme":"dark"})"));
  ASSERT_TRUE(shell.run_script_in_page("main", "window.a()"));
  // A missing payload is stored as an empty optional in the page's event list.
  ASSERT_TRUE(shell.send_page_event("bar", "returned", std::nullopt));
  ASSERT_TRUE(shell.run_script_in_page("main", "window.b()"));
  ASSERT_TRUE(shell.load_url("main", *Url::parse("https://app.murlo.example/")));

  EXPECT_EQ(shell.page_events("bar"),
            (std::vector<PageEventRecord>{{"ui", R"({"theme":"dark"})"}, {"returned", {}}}));
  EXPECT_TRUE(shell.page_events("main").empty());
  EXPECT_EQ(shell.scripts("main"), (std::vector<std::string>{"window.a()", "window.b()"}));
  EXPECT_EQ(shell.loaded_urls("main"), (std::vector<std::string>{"https://app.murlo.example/"}));
  // Scripts are recorded under the op name "script". Their increasing seq numbers keep them in
  // call order across windows.
  auto scripts = shell.records_of("script");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_LT(scripts[0].seq, scripts[1].seq);
  EXPECT_EQ(scripts[1].detail["script"], "window.b()");
}

TEST(HeadlessWindows, CloseRequestsHonourPreventClose) {
  HeadlessShell shell;
  std::vector<std::string> events;
  AppDescription description;
  // This handler applies to every window. For main's close request it calls prevent_close and
  // hides the window, so main survives hidden.
  description.on_window_event = [&](std::string_view label, WindowEvent& event) {
    events.push_back(std::string(label) + ":" + std::to_string(static_cast<int>(event.kind)));
    if (label == "main" && event.kind == WindowEventKind::CloseRequested) {
      event.prevent_close();
      (void)shell.hide_window("main");
    }
  };
  ASSERT_TRUE(shell.build(std::move(description), std::make_shared<AppConfig>()));
  ASSERT_TRUE(shell.create_window(main_spec()));
  ASSERT_TRUE(shell.create_window(bar_spec()));
  int own_handler_calls = 0;
  ASSERT_TRUE(shell.add_window_event_handler(
      "bar", [&](std::string_view, WindowEvent&) { ++own_handler_calls; }));

  // A prevented close returns false, and the window stays with its state changed only by the
  // handler.
  EXPECT_FALSE(shell.request_close("main"));
  EXPECT_TRUE(shell.window_exists("main"));
  EXPECT_FALSE(shell.visible("main"));

  // "bar" is not prevented, so it is closed and destroyed.
  EXPECT_TRUE(shell.request_close("bar"));
  EXPECT_FALSE(shell.window_exists("bar"));
  EXPECT_FALSE(shell.show_window("bar")) << "a closed window is gone for the rest of the run";
  // The window's own handler sees both events, as the app-wide handler does.
  EXPECT_EQ(own_handler_calls, 2) << "CloseRequested and Destroyed";
  const std::string close = std::to_string(static_cast<int>(WindowEventKind::CloseRequested));
  const std::string destroyed = std::to_string(static_cast<int>(WindowEventKind::Destroyed));
  // main produced only CloseRequested; bar produced CloseRequested and then Destroyed.
  EXPECT_EQ(events,
            (std::vector<std::string>{"main:" + close, "bar:" + close, "bar:" + destroyed}));
  // The label can be used again, as on the real shells.
  EXPECT_TRUE(shell.create_window(bar_spec()));
}

TEST(HeadlessWindows, FocusEventsReachTheWindowsHandlers) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(bar_spec()));
  std::vector<bool> seen;
  ASSERT_TRUE(shell.add_window_event_handler("bar", [&](std::string_view, WindowEvent& event) {
    // Only Focused events are kept, with the focus flag each one carried.
    if (event.kind == WindowEventKind::Focused) seen.push_back(event.focused);
  }));
  // fire_focus stands in for the user. Gaining the focus makes "bar" the focused window, and
  // losing it leaves none.
  shell.fire_focus("bar", true);
  EXPECT_EQ(shell.focused_window(), "bar");
  shell.fire_focus("bar", false);
  EXPECT_EQ(shell.focused_window(), std::nullopt);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(HeadlessWindows, PageHandlersGetNavigationNewWindowAndLoadReports) {
  HeadlessShell shell;
  std::vector<std::string> seen;
  WindowSpec spec = main_spec();
  // Returning true allows the navigation; only the murlo scheme passes, so the https address is
  // refused.
  spec.on_navigation = [&](const Url& address) {
    seen.push_back("navigate " + address.str());
    return address.scheme() == "murlo";
  };
  spec.on_new_window = [&](const Url& address) { seen.push_back("new " + address.str()); };
  spec.on_page_load = [&](const Url& address, PageLoadEvent event) {
    seen.push_back((event == PageLoadEvent::Started ? "started " : "finished ") + address.str());
  };
  ASSERT_TRUE(shell.create_window(spec));
  ASSERT_TRUE(shell.create_window(bar_spec()));

  EXPECT_TRUE(shell.attempt_navigation("main", "murlo://localhost/index.html"));
  EXPECT_FALSE(shell.attempt_navigation("main", "https://elsewhere.example/"));
  // bar_spec sets no navigation handler, so any address is allowed there.
  EXPECT_TRUE(shell.attempt_navigation("bar", "https://elsewhere.example/")) << "no filter";
  shell.request_new_window("main", "https://app.murlo.example/help");
  shell.fire_page_load("main", "https://app.murlo.example/", PageLoadEvent::Started);
  shell.fire_page_load("main", "https://app.murlo.example/", PageLoadEvent::Finished);
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "navigate murlo://localhost/index.html", "navigate https://elsewhere.example/",
                "new https://app.murlo.example/help", "started https://app.murlo.example/",
                "finished https://app.murlo.example/"}));
  // The second navigation record is the refused https address, and its detail keeps the verdict.
  EXPECT_EQ(shell.records_of("navigation")[1].detail["allowed"], false);
}

TEST(HeadlessWindows, InjectedFailuresHitTheirTargetAndTheirNumberOfCalls) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(main_spec()));
  // Aimed at the "bar" label, this failure lets windows with any other label be created.
  shell.inject_failure(HeadlessOp::CreateWindow, "cannot create the web view", "bar");
  // The count of 1 limits this failure to main's next show.
  shell.inject_failure(HeadlessOp::ShowWindow, "show failed", "main", 1);
  auto bar = shell.create_window(bar_spec());
  ASSERT_FALSE(bar);
  EXPECT_EQ(bar.error().message, "cannot create the web view");
  EXPECT_FALSE(shell.window_exists("bar"));
  WindowSpec toast = bar_spec();
  toast.label = "toast";
  EXPECT_TRUE(shell.create_window(toast)) << "only bar fails";

  // main is hidden first, so a failed show can be seen to leave it hidden.
  ASSERT_TRUE(shell.hide_window("main"));
  EXPECT_FALSE(shell.show_window("main"));
  EXPECT_FALSE(shell.visible("main")) << "a failed operation changes nothing";
  EXPECT_TRUE(shell.show_window("main")) << "the failure was for one call";
  auto shows = shell.records_of("show_window");
  ASSERT_EQ(shows.size(), 2u);
  // The failed call is recorded with its error, and the later success with none.
  EXPECT_EQ(shows[0].error, "show failed");
  EXPECT_EQ(shows[1].error, std::nullopt);

  // These failures give no target, so they hit main and toast alike until clear_failures.
  shell.inject_failure(HeadlessOp::SendPageEvent, "gone");
  shell.inject_failure(HeadlessOp::RunScriptInPage, "gone");
  shell.inject_failure(HeadlessOp::SetClickThrough, "gone");
  EXPECT_FALSE(shell.send_page_event("main", "e", std::nullopt));
  EXPECT_FALSE(shell.run_script_in_page("main", "x"));
  EXPECT_FALSE(shell.set_click_through("toast", true));
  EXPECT_TRUE(shell.page_events("main").empty());
  EXPECT_TRUE(shell.scripts("main").empty());
  EXPECT_FALSE(shell.click_through("toast"));
  shell.clear_failures();
  EXPECT_TRUE(shell.run_script_in_page("main", "x"));
}

TEST(HeadlessWindows, MinimisedWindowsComeBackWithUnminimize) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(main_spec()));
  // Minimising the only window leaves no window focused.
  shell.set_minimized("main", true);
  EXPECT_TRUE(shell.window("main")->minimized);
  EXPECT_EQ(shell.focused_window(), std::nullopt);
  ASSERT_TRUE(shell.unminimize_window("main"));
  EXPECT_FALSE(shell.window("main")->minimized);
}

TEST(HeadlessMonitors, DisplayAtPointPrimaryAndCursor) {
  HeadlessShell shell;
  // The fields are name, x, y, width, height and scale. "left" covers x from -1920 up to 0, and
  // "right" covers x from 0 up to 2560.
  Monitor left{"left", -1920, 0, 1920, 1080, 1.0};
  Monitor right{"right", 0, 0, 2560, 1440, 1.5};
  // Index 1 makes "right" the primary display.
  shell.set_monitors({left, right}, 1);
  // The outer result is the call's status and the inner optional is the monitor found. x=-1 falls
  // in left's span, while x=0 starts right's.
  EXPECT_EQ(shell.display_at_point(-1, 10)->value().name, "left");
  EXPECT_EQ(shell.display_at_point(0, 0)->value().name, "right");
  // x=2560 equals right's x plus its width, which lies outside, so no monitor is found.
  EXPECT_EQ(shell.display_at_point(2560, 0)->has_value(), false)
      << "right and bottom edges are out";
  EXPECT_EQ(shell.primary_display()->value().scale, 1.5);
  // With no primary index, primary_display succeeds but finds nothing.
  shell.set_monitors({left}, std::nullopt);
  EXPECT_FALSE(shell.primary_display()->has_value());

  EXPECT_FALSE(shell.pointer_location()) << "no cursor configured";
  shell.set_cursor(PhysicalPoint{12.5, -3});
  EXPECT_EQ(shell.pointer_location()->x, 12.5);
  shell.set_cursor(std::nullopt);
  EXPECT_FALSE(shell.pointer_location());
  shell.inject_failure(HeadlessOp::DisplayAtPoint, "no monitors");
  // An injected failure makes the outer result fail instead of returning an empty monitor.
  EXPECT_FALSE(shell.display_at_point(0, 0));
}

}  // namespace
}  // namespace murlo
