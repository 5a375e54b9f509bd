// The main window's commands.
#include <fstream>

#include "app_fixture.h"
#include "notify/notify.h"
#include "outbox/delivery.h"
#include "outbox/outbox.h"

namespace murlo::testing {
namespace {

// Each test gets a started app, and the helpers here read back what the headless shell recorded,
// so the tests check effects rather than internal state alone.
class CoreTest : public AppTest {
 protected:
  CoreTest() { start(); }
  // Calls a command as the web page in the main window and returns its answer; call_ok is expected
  // to fail the test on an error reply, so callers get only the value.
  Json web(std::string_view name, Json args = Json::object()) {
    return call_ok("main", kWebPage, name, std::move(args));
  }
  // Counts stored files whose target ends in ui.json; it counts writes, so an unchanged second
  // set_ui leaves the number where it was.
  std::size_t ui_json_writes() {
    std::size_t writes = 0;
    for (const auto& record : shell.records_of("store_file")) {
      if (record.target.ends_with("ui.json")) ++writes;
    }
    return writes;
  }
  // Keeps only the bar page's events with this name, in the order the shell recorded them.
  std::vector<PageEventRecord> bar_events(std::string_view name) {
    std::vector<PageEventRecord> found;
    for (auto& event : shell.page_events("bar")) {
      if (event.event == name) found.push_back(event);
    }
    return found;
  }
  // The outbox guard lives only until this function returns; the answer is the pushed item's id
  // text.
  std::string push(std::string text) {
    auto outbox = app->state->outbox.lock();
    return push_murl(*app, *outbox, "text", std::move(text), std::nullopt, std::nullopt)->value();
  }
};

// One key was given, yet the stored file lists every key in a fixed order with rtl, signedIn and
// phrases filled in, and the bar is sent 18 strings.
TEST_F(CoreTest, SetUiStoresCleansAndWritesOnlyWhatChanged) {
  const Json ui = {{"theme", "dark"}, {"locale", "de-DE"}, {"strings", {{"tray_quit", "Ende"}}}};
  EXPECT_EQ(web("set_ui", {{"ui", ui}}), Json(nullptr));
  EXPECT_EQ(ui_json_writes(), 1u);
  std::ifstream file(data_folder() / "ui.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(
      text,
      R"({"theme":"dark","rtl":false,"locale":"de-DE","signedIn":false,"strings":{"tray_quit":"Ende"},"phrases":[]})");
  EXPECT_EQ(shell.tray_menu_texts().back(), "Ende");
  EXPECT_EQ(shell.theme("bar"), WindowTheme::Dark);
  ASSERT_EQ(bar_events("ui").size(), 1u);
  Json sent = Json::parse(*bar_events("ui")[0].payload);
  EXPECT_EQ(sent["strings"].size(), 18u);
  EXPECT_EQ(bar_events("ui")[0].payload->substr(0, 9), R"({"theme":)") << "declared key order";

  // The same settings again: no file, but everything else happens again.
  EXPECT_EQ(web("set_ui", {{"ui", ui}}), Json(nullptr));
  // Nothing changed, so the write count stays at 1, while the bar still gets a second ui event.
  EXPECT_EQ(ui_json_writes(), 1u);
  EXPECT_EQ(bar_events("ui").size(), 2u);

  // "Dark" is dropped by cleaning, so the bar follows the system.
  web("set_ui", {{"ui", {{"theme", "Dark"}}}});
  // Values are case sensitive, so the capitalised theme is dropped and the stored theme becomes
  // empty.
  EXPECT_EQ(shell.theme("bar"), WindowTheme::FollowSystem);
  EXPECT_EQ(current_ui(*app->state).theme, std::nullopt);
}

// The push, flush and signed_out result leave one item held back; each release is counted as one
// more script run in the main window.
TEST_F(CoreTest, SigningInReleasesTheOutboxOnce) {
  web_app_ready();
  const std::string id = push("held back");
  flush_outbox_head(*app);
  apply_capture_result(*app, CaptureResult{id, false, "signed_out"});
  // The baseline count, taken after the item is held, so later releases show as offers + 1.
  const auto offers = shell.scripts("main").size();

  web("set_ui", {{"ui", {{"signedIn", false}}}});
  EXPECT_EQ(shell.scripts("main").size(), offers);
  web("set_ui", {{"ui", {{"signedIn", true}}}});
  EXPECT_EQ(shell.scripts("main").size(), offers + 1);
  // The item is held again before the second signedIn true, so no new script proves that only a
  // false to true change releases.
  apply_capture_result(*app, CaptureResult{id, false, "signed_out"});
  web("set_ui", {{"ui", {{"signedIn", true}}}});
  EXPECT_EQ(shell.scripts("main").size(), offers + 1) << "true to true releases nothing";
}

TEST_F(CoreTest, WebReadyDeliversAWaitingNotificationResponse) {
  // A response that arrived while the web application was not there waits in its slot.
  put_pending_response_for_test(Json{{"action", "open"}, {"id", "n1"}});
  web_app_ready();
  EXPECT_EQ(shell.scripts("main"), std::vector<std::string>{page_bridge_script(
                                       "notification_response", R"({"action":"open","id":"n1"})")});
  EXPECT_EQ(call_ok("main", kWebPage, "notify_take_response"), Json(nullptr))
      << "delivered, so no longer waiting";
}

// With the lock poisoned the file is still written once, but current_ui keeps the old rtl value.
TEST_F(CoreTest, SetUiWithAPoisonedLockStillWritesTheFile) {
  app->state->ui.poison_for_test();
  EXPECT_EQ(web("set_ui", {{"ui", {{"rtl", true}}}}), Json(nullptr));
  EXPECT_EQ(ui_json_writes(), 1u);
  EXPECT_FALSE(current_ui(*app->state).rtl);
}

// With no data folder and no bar window, set_ui still answers null and writes nothing, yet the
// state is updated.
TEST_F(CoreTest, SetUiWithoutADataFolderOrBarStillAnswers) {
  shell.set_roaming_data_folder(std::nullopt);
  EXPECT_TRUE(shell.request_close("bar"));
  EXPECT_EQ(web("set_ui", {{"ui", {{"rtl", true}}}}), Json(nullptr));
  EXPECT_EQ(ui_json_writes(), 0u);
  EXPECT_TRUE(current_ui(*app->state).rtl);
}

TEST_F(CoreTest, BootStateAndDesktopInfo) {
  web("set_ui", {{"ui", {{"strings", {{"retry", "Again"}}}}}});
  Json boot = call_ok("main", kBootPage, "boot_state");
  EXPECT_EQ(boot.dump().substr(0, 6), R"({"ui":)");
  EXPECT_EQ(boot["url"], std::string(kWebOrigin) + "/");
  // Strings come back exactly as given, not merged with the 18 the bar received.
  EXPECT_EQ(boot["ui"]["strings"], (Json{{"retry", "Again"}})) << "stored, not resolved";

  EXPECT_EQ(web("desktop_info"),
            (Json{{"platform", "windows"}, {"updateReady", nullptr}, {"version", "1.0.2"}}));
}

// Only https and mailto reach the opener; the space in the https URL arrives encoded as %20, and
// an opener failure also answers false.
TEST_F(CoreTest, OpenExternalHandsOnlyHttpsAndMailtoToTheOpener) {
  EXPECT_EQ(web("open_external", {{"url", "https://example.org/a b"}}), Json(true));
  EXPECT_EQ(web("open_external", {{"url", "mailto:someone@example.org"}}), Json(true));
  EXPECT_EQ(web("open_external", {{"url", "http://example.org/"}}), Json(false));
  EXPECT_EQ(web("open_external", {{"url", "file:///etc/passwd"}}), Json(false));
  EXPECT_EQ(web("open_external", {{"url", "not a url"}}), Json(false));
  EXPECT_EQ(shell.opened_urls(),
            (std::vector<std::string>{"https://example.org/a%20b", "mailto:someone@example.org"}));
  shell.inject_failure(HeadlessOp::OpenUrlExternally, "no handler");
  EXPECT_EQ(web("open_external", {{"url", "https://example.org/"}}), Json(false));
}

TEST_F(CoreTest, AutostartTruthTable) {
  EXPECT_EQ(web("get_autostart"), Json(false));
  EXPECT_EQ(web("set_autostart", {{"enabled", true}}), Json(true));
  EXPECT_EQ(web("get_autostart"), Json(true));

  // While reading fails, get answers false and set false answers true, but set true answers false.
  shell.inject_failure(HeadlessOp::LoginStartEnabled, "unreadable");
  EXPECT_EQ(web("get_autostart"), Json(false));
  EXPECT_EQ(web("set_autostart", {{"enabled", false}}), Json(true));
  EXPECT_EQ(web("set_autostart", {{"enabled", true}}), Json(false));
  shell.clear_failures();

  shell.inject_failure(HeadlessOp::TurnOffLoginStart, "refused");
  EXPECT_EQ(web("set_autostart", {{"enabled", false}}), Json(false));
  // The refused turn-off leaves start at login on, and the reason goes to standard error.
  EXPECT_TRUE(shell.login_start());
  EXPECT_EQ(shell.stderr_lines(),
            std::vector<std::string>{"[murlo] start at login was not turned off: refused"});
  shell.clear_failures();

  // A program path a desktop entry cannot hold: false, and the reason on standard error.
  EXPECT_EQ(web("set_autostart", {{"enabled", false}}), Json(true));
  shell.inject_failure(HeadlessOp::TurnOnLoginStart, "the path /opt/100%/murlo holds '%'");
  EXPECT_EQ(web("set_autostart", {{"enabled", true}}), Json(false));
  EXPECT_EQ(shell.stderr_lines().back(),
            "[murlo] start at login was not turned on: the path /opt/100%/murlo holds '%'");
}

// Quitting from the tray exits with code 0 and starts no installer.
TEST_F(CoreTest, QuitEndsWithZero) {
  EXPECT_TRUE(shell.choose_tray_item("quit"));
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(shell.installer_starts().empty());
}

}  // namespace
}  // namespace murlo::testing
