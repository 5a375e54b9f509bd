// The capture bar: placement, showing and hiding, and the bar page's commands.
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "app_fixture.h"
#include "bar/bar.h"
#include "outbox/outbox.h"
#include "pushed.h"

namespace murlo::testing {
namespace {

// The expected values follow x = monitor x + (width - 720 * scale) / 2 and y = monitor y + 0.22 *
// height, rounded half away from zero. Example: "left" gives -1920 + (1920 - 720) / 2 = -1320 and
// 0.22 * 1080 = 237.6, so 238. A result beyond int32 clamps to its minimum, and NaN gives 0.
TEST(BarPlacement, CentredOnTheMonitorAndRoundedHalfAwayFromZero) {
  struct Case {
    Monitor monitor;
    PhysicalPosition expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{"left", -1920, 0, 1920, 1080, 1.0}, {-1320, 238}},
      {{"4k", 0, 0, 3840, 2160, 1.5}, {1380, 475}},
      // 12.5 rounds to 13 and -12.5 to -13.
      {{"half", 0, 0, 745, 0, 1.0}, {13, 0}},
      {{"negative half", -25, 0, 745, 0, 1.0}, {-13, 0}},
      {{"huge scale", 0, 0, 0, 0, 1e300}, {std::numeric_limits<std::int32_t>::min(), 0}},
      {{"not a number", 0, 0, 720, 100, nan}, {0, 22}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bar_position_on(c.monitor).x, c.expected.x) << c.monitor.name;
    EXPECT_EQ(bar_position_on(c.monitor).y, c.expected.y) << c.monitor.name;
  }
}

class BarTest : public AppTest {
 protected:
  BarTest() {
    // The cursor at (2000, 100) lies on "right", which spans x from 1920 to 4480; the second
    // argument names the primary monitor, used as the fallback below.
    shell.set_monitors({{"primary", 0, 0, 1920, 1080, 1.0}, {"right", 1920, 0, 2560, 1440, 2.0}},
                       0);
    shell.set_cursor(PhysicalPoint{2000, 100});
    start();
  }
  Json bar_call(std::string_view name, Json args = Json::object()) {
    return call_ok("bar", kBarPage, name, std::move(args));
  }
  std::size_t queued() {
    auto outbox = app->state->outbox.lock();
    return outbox->items.size();
  }
};

TEST_F(BarTest, ShowingPlacesTheBarOnTheMonitorUnderTheCursorThenAnnouncesAndFocusesIt) {
  show_bar(*app);
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(shell.focused_window(), "bar");
  // On "right" the scale is 2, so the bar is 1440 wide: 1920 + (2560 - 1440) / 2 = 2480.
  EXPECT_EQ(shell.position("bar").x, 1920 + (2560 - 1440) / 2);
  EXPECT_EQ(shell.position("bar").y, 317);  // 0.22 * 1440 = 316.8
  auto events = shell.page_events("bar");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "shown");
  EXPECT_FALSE(events.back().payload.has_value());

  // The event goes out before the window shows.
  std::vector<std::string> order;
  for (const auto& record : shell.records()) {
    if (record.target == "bar" && (record.op == "page_event" || record.op == "show_window")) {
      order.push_back(record.op);
    }
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "page_event");
  EXPECT_EQ(order.back(), "show_window");
}

TEST_F(BarTest, CursorOffEveryMonitorFallsBackToThePrimaryAndNoMonitorKeepsThePlace) {
  shell.set_cursor(PhysicalPoint{-5000, -5000});
  show_bar(*app);
  // The primary monitor: (1920 - 720) / 2 = 600 and 0.22 * 1080 = 237.6, so 238.
  EXPECT_EQ(shell.position("bar").x, 600);
  EXPECT_EQ(shell.position("bar").y, 238);

  hide_bar(*app);
  shell.set_cursor(std::nullopt);
  // With no cursor and no monitor nothing can be placed, so the bar shows where it was last, x
  // 600.
  shell.set_monitors({}, std::nullopt);
  show_bar(*app);
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(shell.position("bar").x, 600);
}

TEST_F(BarTest, LosingTheFocusHidesTheBarAndGainingItChangesNothing) {
  show_bar(*app);
  shell.fire_focus("bar", true);
  EXPECT_TRUE(shell.visible("bar"));
  shell.fire_focus("bar", false);
  EXPECT_FALSE(shell.visible("bar"));
}

TEST_F(BarTest, ResizeClampsTheHeight) {
  // Heights are clamped to 72..180 and a fractional height inside the range is kept; the width
  // stays 720.
  const std::vector<std::pair<Json, double>> cases = {{50, 72},   {72, 72},   {100.4, 100.4},
                                                      {180, 180}, {500, 180}, {-3, 72}};
  for (const auto& [height, expected] : cases) {
    EXPECT_EQ(bar_call("bar_resize", {{"height", height}}), Json(nullptr));
    EXPECT_EQ(shell.size("bar"), std::make_pair(720.0, expected)) << height;
  }
  // Infinity and NaN cannot travel as JSON numbers, so bar_resize is called directly; both give
  // the minimum height, 72.
  bar_resize(*app, std::numeric_limits<double>::infinity());
  EXPECT_EQ(shell.size("bar").second, 72);
  bar_resize(*app, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(shell.size("bar").second, 72);
}

TEST_F(BarTest, StateAnswersThePlatformAndAllEighteenTexts) {
  // Only one text is set from the main page; bar_state still answers all eighteen, the others with
  // their defaults such as "Try again".
  call_ok("main", kWebPage, "set_ui", {{"ui", {{"strings", {{"placeholder", "Say it"}}}}}});
  Json state = bar_call("bar_state");
  EXPECT_EQ(state["platform"], "windows");
  EXPECT_EQ(state["ui"]["strings"].size(), 18u);
  EXPECT_EQ(state["ui"]["strings"]["placeholder"], "Say it");
  EXPECT_EQ(state["ui"]["strings"]["retry"], "Try again");
  // The serialised state begins with the platform key.
  EXPECT_EQ(state.dump().substr(0, 12), R"({"platform":)");
}

TEST_F(BarTest, SubmitQueuesTheFirstFiveThousandScalarsThenToastsAndHides) {
  show_bar(*app);
  std::string text;
  // Each repetition is one four-byte UTF-8 scalar, so 6000 of them are cut to 5000 scalars, 20000
  // bytes, with no scalar split.
  for (int i = 0; i < 6000; ++i)
    text += "\xf0\x9f\x90\xa6";  // outside the BMP: one each
  EXPECT_EQ(bar_call("bar_submit", {{"text", text}}), Json(true));
  {
    auto outbox = app->state->outbox.lock();
    ASSERT_EQ(outbox->items.size(), 1u);
    EXPECT_EQ(outbox->items[0].text.size(), 5000u * 4);
    EXPECT_EQ(outbox->items[0].kind, "text");
  }
  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_TRUE(shell.visible("toast"));
  // After a submit the tray menu's first entry is "waiting".
  EXPECT_EQ(shell.tray_menu_ids().front(), "waiting");

  // Empty text is still accepted and queued as a second item.
  EXPECT_EQ(bar_call("bar_submit", {{"text", ""}}), Json(true));
  EXPECT_EQ(queued(), 2u);
}

TEST_F(BarTest, AFullOutboxRefusesAndLeavesTheBarAlone) {
  {
    auto outbox = app->state->outbox.lock();
    // Fifty pushes fill the outbox, so the next submit is refused with false rather than failing.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(is_queued(push_murl(*app, *outbox, "text", "x", std::nullopt, std::nullopt)));
  }
  show_bar(*app);
  const auto toast_events = shell.page_events("toast").size();
  EXPECT_EQ(bar_call("bar_submit", {{"text", "one too many"}}), Json(false));
  EXPECT_TRUE(shell.visible("bar"));
  // No new toast event shows a refusal announces nothing.
  EXPECT_EQ(shell.page_events("toast").size(), toast_events);
  EXPECT_EQ(queued(), 50u);
}

// An outbox.json that could not be read nor kept aside at start is never saved over: every
// capture meets a failed save that names the file, and the bar keeps the words.
TEST_F(AppTest, WhileAnUnreadableOutboxCannotBeKeptAsideACaptureMeetsAFailedSave) {
  // Runs on AppTest, not BarTest, so the damaged file and the failed move can be set up before
  // start.
  const std::filesystem::path outbox_json = data_folder() / "outbox.json";
  std::filesystem::create_directories(data_folder());
  std::ofstream(outbox_json, std::ios::binary) << "damaged";
  shell.inject_failure(HeadlessOp::MoveFileAside, "No space left on device (os error 28)");
  start();
  show_bar(*app);
  const auto toast_events = shell.page_events("toast").size();

  // call_command is used rather than bar_call so a failed reply can be read instead of expected to
  // succeed.
  auto reply = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "buy milk"}});
  const CommandReply& answer = reply.wait();
  ASSERT_FALSE(answer.ok);
  const std::string line = "the murl was not saved: " + outbox_json.string() +
                           " could not be read nor kept under another name, and is not written "
                           "over";
  EXPECT_EQ(answer.text, line);
  EXPECT_EQ(shell.stderr_lines().back(), "[murlo] " + line);
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(shell.page_events("toast").size(), toast_events) << "no toast";
  std::ifstream after(outbox_json, std::ios::binary);
  // The damaged bytes are still there: the file was never written over.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "damaged");
}

TEST_F(BarTest, ASubmissionThatCannotBeSavedIsRejectedAndNothingSaysSaved) {
  // This first submit writes outbox.json, so `before` holds a real saved state to compare against.
  EXPECT_EQ(bar_call("bar_submit", {{"text", "kept"}}), Json(true));
  const std::filesystem::path outbox_json = data_folder() / "outbox.json";
  std::ifstream before_in(outbox_json, std::ios::binary);
  const std::string before{std::istreambuf_iterator<char>(before_in), {}};
  show_bar(*app);
  const auto toast_events = shell.page_events("toast").size();

  // The injected failure hits only the store to this one path.
  shell.inject_failure(HeadlessOp::StoreFile, "No space left on device",
                       (data_folder() / "outbox.json").string());
  auto reply = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "buy milk"}});
  const CommandReply& answer = reply.wait();
  EXPECT_FALSE(answer.ok) << "a failure is no refusal for a full outbox";
  EXPECT_EQ(answer.text, "the murl was not saved: No space left on device");
  EXPECT_EQ(shell.stderr_lines(),
            std::vector<std::string>{"[murlo] the murl was not saved: No space left on device"});
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(shell.page_events("toast").size(), toast_events) << "no toast";
  // The failed submission is not kept in memory either; only the first item stays queued.
  EXPECT_EQ(queued(), 1u);
  std::ifstream after_in(outbox_json, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after_in), {}), before);

  // The page sends the words again with what was typed since: one murl, once.
  shell.clear_failures();
  EXPECT_EQ(bar_call("bar_submit", {{"text", "buy milk call mum"}}), Json(true));
  auto outbox = app->state->outbox.lock();
  ASSERT_EQ(outbox->items.size(), 2u);
  EXPECT_EQ(outbox->items[1].text, "buy milk call mum");
  // The resent words become a new item with its own id, not a copy of the failed one.
  EXPECT_NE(outbox->items[1].id, outbox->items[0].id);
}

TEST_F(BarTest, APoisonedOutboxIsAFailureNotAFullOutbox) {
  // A poisoned lock must give a failed reply with one error line, not the false answer of a full
  // outbox.
  app->state->outbox.poison_for_test();
  auto reply = shell.call_command("bar", kBarPage, "bar_submit", {{"text", "x"}});
  EXPECT_FALSE(reply.wait().ok);
  EXPECT_EQ(shell.stderr_lines().size(), 1u);
}

TEST_F(BarTest, ShowAndHideCommands) {
  EXPECT_EQ(bar_call("bar_show"), Json(nullptr));
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(bar_call("bar_hide"), Json(nullptr));
  EXPECT_FALSE(shell.visible("bar"));
}

TEST_F(BarTest, WithoutABarWindowEveryOperationDoesNothing) {
  // The close is not intercepted, so the bar window is gone for the rest of the run and each call
  // below meets no window.
  EXPECT_TRUE(shell.request_close("bar"));  // not intercepted: gone for the rest of the run
  EXPECT_FALSE(shell.window_exists("bar"));
  show_bar(*app);
  hide_bar(*app);
  EXPECT_FALSE(is_bar_visible(*app));
  EXPECT_EQ(bar_call("bar_resize", {{"height", 100}}), Json(nullptr));
  // Submitting still queues the text with no bar window to hide.
  EXPECT_EQ(bar_call("bar_submit", {{"text", "still queued"}}), Json(true));
  EXPECT_EQ(queued(), 1u);
}

}  // namespace
}  // namespace murlo::testing
