// The tray menu: what each item does, and the waiting line that counts the queued murls.
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "outbox/delivery.h"
#include "update/pending_update.h"

namespace murlo::testing {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// The tray's items from top to bottom while the outbox is empty and no update is offered; the
// fixture starts every test from this order.
const Ids kFixed = {"new_murl", "voice", "screenshot", "open", "quit"};

// Takes the ids by value and puts "waiting" in front, giving the order expected while at least one
// murl is queued; kFixed itself is left unchanged.
Ids with_waiting(Ids ids) {
  ids.insert(ids.begin(), "waiting");
  return ids;
}

class TrayTest : public CaptureTest {
 protected:
  // Calls start() in the constructor, so every test begins with the app running and its tray menu
  // already built.
  TrayTest() { start(); }

  // Looks the waiting item up in the shell rather than in the visible menu, so its label can be
  // read even while the line is not inserted.
  std::string waiting_text() { return shell.menu_item("waiting")->text; }
  // Goes through the bar page's bar_submit call, the same path a user's text takes; tests assert
  // the boolean answer before expecting the waiting line to change.
  bool submit(std::string text) {
    return call_ok("bar", kBarPage, "bar_submit", {{"text", std::move(text)}}).get<bool>();
  }
  // Copies the queued ids in outbox order while holding the outbox lock, so callers can loop over
  // the copy while accept() changes the outbox.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    auto outbox = app->state->outbox.lock();
    for (const Murl& murl : outbox->items)
      ids.push_back(murl.id);
    return ids;
  }
  // Reports a successful capture result for one id; the tests below show each such call dropping
  // the waiting count by one, and the call itself must answer null.
  void accept(const std::string& id) {
    EXPECT_EQ(main_call("capture_result", {{"result", {{"id", id}, {"ok", true}}}}), Json(nullptr));
  }
  // Sends new UI strings through set_ui; a tray_waiting string sent here becomes the template of
  // the waiting line's label at once, without a refresh.
  void set_strings(Json strings) {
    EXPECT_EQ(main_call("set_ui", {{"ui", {{"strings", std::move(strings)}}}}), Json(nullptr));
  }
  // What the update thread does once an update is pending: the item goes directly above quit.
  void offer_update() {
    auto tray = app->tray;
    // Holds the update_shown lock across all three menu edits and sets the flag only after they
    // succeed, so a reader of the flag never sees it true before the item is in place.
    auto shown = tray->update_shown.lock();
    // Removing quit and appending update then quit is what leaves update directly above quit,
    // below any waiting line already at the top.
    ASSERT_TRUE(shell.menu_remove(tray->menu, tray->quit));
    ASSERT_TRUE(shell.menu_append(tray->menu, tray->update));
    ASSERT_TRUE(shell.menu_append(tray->menu, tray->quit));
    *shown = true;
  }
  // Tests read this count before and after a step to prove the step did not insert or remove the
  // waiting line a second time.
  std::size_t count_of(std::string_view op) { return shell.records_of(op).size(); }
};

TEST_F(TrayTest, TheWaitingLineIsInsertedAtTheTopRelabelledInPlaceAndRemoved) {
  // Right after start the waiting line is not in the menu, yet its label already reads 0 and the
  // item is disabled.
  EXPECT_EQ(shell.tray_menu_ids(), kFixed);
  EXPECT_EQ(waiting_text(), "0 saved murls waiting to sync") << "relabelled though hidden";
  EXPECT_FALSE(shell.menu_item("waiting")->enabled);

  // The first queued murl inserts the line at index 0, above new_murl.
  ASSERT_TRUE(submit("one"));
  EXPECT_EQ(shell.tray_menu_ids(), with_waiting(kFixed));
  EXPECT_EQ(shell.tray_menu_texts().front(), "1 saved murls waiting to sync");
  // Taken after the first insert, so the second submit can be shown to relabel the line without
  // inserting it again.
  const auto inserts = count_of("menu_insert");

  ASSERT_TRUE(submit("two"));
  EXPECT_EQ(shell.tray_menu_ids(), with_waiting(kFixed));
  EXPECT_EQ(shell.tray_menu_texts().front(), "2 saved murls waiting to sync");
  EXPECT_EQ(count_of("menu_insert"), inserts) << "relabelled in place, not inserted again";
  // choose_tray_item answers false for a disabled item, so the waiting line can never be chosen.
  EXPECT_FALSE(shell.choose_tray_item("waiting")) << "disabled";

  // The ids are copied once up front because each accept removes one murl from the outbox.
  const auto ids = queued_ids();
  accept(ids[0]);
  EXPECT_EQ(shell.tray_menu_texts().front(), "1 saved murls waiting to sync");
  // Accepting the last murl takes the line out of the menu and resets its hidden label to 0.
  accept(ids[1]);
  EXPECT_EQ(shell.tray_menu_ids(), kFixed);
  EXPECT_EQ(waiting_text(), "0 saved murls waiting to sync");
  const auto removals = count_of("menu_remove");
  // With the outbox empty and the line already gone, a refresh issues no menu_remove at all.
  refresh_tray_waiting(*app);
  EXPECT_EQ(count_of("menu_remove"), removals) << "an empty outbox with no line changes nothing";
}

TEST_F(TrayTest, TheCountReplacesEveryPlaceholderOfTheUsersText) {
  // Only the exact token {{count}} is replaced, every time it occurs; the spaced form {{ count }}
  // is left as written.
  set_strings({{"tray_waiting", "{{count}} / {{count}} {{ count }}"}});
  // set_strings alone relabels the line; with nothing queued the two tokens become "0 / 0".
  EXPECT_EQ(waiting_text(), "0 / 0 {{ count }}");
  push_texts(2);
  refresh_tray_waiting(*app);
  EXPECT_EQ(shell.tray_menu_texts().front(), "2 / 2 {{ count }}");

  // A text without the token is used as it is, whatever the count.
  set_strings({{"tray_waiting", "Something is waiting"}});
  EXPECT_EQ(shell.tray_menu_texts().front(), "Something is waiting");
  push_texts(10);
  refresh_tray_waiting(*app);
  EXPECT_EQ(shell.tray_menu_texts().front(), "Something is waiting");
  // Even with a fixed text, the line is still inserted at the top while murls are queued.
  EXPECT_EQ(shell.tray_menu_ids(), with_waiting(kFixed));
}

TEST_F(TrayTest, TheUpdateItemStandsAboveQuitWithTheWaitingLineOnTop) {
  const Ids full = {"waiting", "new_murl", "voice", "screenshot", "open", "update", "quit"};
  ASSERT_TRUE(submit("one"));
  // The update item goes in above quit while the waiting line keeps index 0.
  offer_update();
  EXPECT_EQ(shell.tray_menu_ids(), full);

  // And the other way round: the update item first, then a murl.
  accept(queued_ids()[0]);
  // Removing the waiting line leaves update where it was, directly above quit.
  EXPECT_EQ(shell.tray_menu_ids(),
            (Ids{"new_murl", "voice", "screenshot", "open", "update", "quit"}));
  ASSERT_TRUE(submit("two"));
  // A new murl puts the waiting line back at the top, not next to the update item.
  EXPECT_EQ(shell.tray_menu_ids(), full);
}

TEST_F(TrayTest, AFailedInsertOrRemovalIsTriedAgainAtTheNextRefresh) {
  // The last argument limits the injected failure to one menu_insert of "waiting".
  shell.inject_failure(HeadlessOp::MenuInsert, "menu busy", "waiting", 1);
  // The insert fails, so waiting_shown stays false, but the label is still set to 1.
  ASSERT_TRUE(submit("one"));
  EXPECT_EQ(shell.tray_menu_ids(), kFixed);
  EXPECT_FALSE(*app->tray->waiting_shown.lock());
  EXPECT_EQ(waiting_text(), "1 saved murls waiting to sync");
  // The next refresh, triggered by the second submit, tries the insert again and succeeds.
  ASSERT_TRUE(submit("two"));
  EXPECT_EQ(shell.tray_menu_ids(), with_waiting(kFixed));

  // One failed removal leaves the line shown with a label of 0 and the flag still true, until the
  // next refresh removes it.
  shell.inject_failure(HeadlessOp::MenuRemove, "menu busy", "waiting", 1);
  for (const std::string& id : queued_ids())
    accept(id);
  EXPECT_EQ(shell.tray_menu_ids(), with_waiting(kFixed));
  EXPECT_EQ(shell.tray_menu_texts().front(), "0 saved murls waiting to sync");
  EXPECT_TRUE(*app->tray->waiting_shown.lock());
  refresh_tray_waiting(*app);
  EXPECT_EQ(shell.tray_menu_ids(), kFixed);
}

TEST_F(TrayTest, PoisonedLocks) {
  push_texts(3);
  refresh_tray_waiting(*app);
  ASSERT_EQ(shell.tray_menu_ids(), with_waiting(kFixed));
  // With the outbox lock poisoned, refresh_tray_waiting counts zero murls, so it removes the line
  // and writes 0.
  app->state->outbox.poison_for_test();
  refresh_tray_waiting(*app);
  EXPECT_EQ(shell.tray_menu_ids(), kFixed) << "a poisoned outbox counts as empty";
  EXPECT_EQ(waiting_text(), "0 saved murls waiting to sync");

  // With waiting_shown poisoned, refresh can no longer tell whether the line is in the menu. A
  // freshly loaded state holding the three murls therefore updates the label to 3 but inserts
  // nothing.
  app->tray->waiting_shown.poison_for_test();
  auto state = load_app_state(*app);  // a readable outbox with the three murls
  app->state = state;
  refresh_tray_waiting(*app);
  EXPECT_EQ(waiting_text(), "3 saved murls waiting to sync") << "the text is still set";
  EXPECT_EQ(shell.tray_menu_ids(), kFixed) << "but nothing is inserted";
}

TEST_F(TrayTest, OpenBringsTheMainWindowBack) {
  // The main window must be hidden first, so that "open" both shows it and gives it focus.
  ASSERT_TRUE(shell.hide_window("main"));
  ASSERT_TRUE(shell.choose_tray_item("open"));
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_EQ(shell.focused_window(), "main");
}

TEST_F(TrayTest, NewMurlShowsTheBarEvenWhenItIsOpen) {
  // Choosing the item twice sends "shown" to the bar page twice; a bar that is already open is
  // shown again, not skipped.
  ASSERT_TRUE(shell.choose_tray_item("new_murl"));
  ASSERT_TRUE(shell.choose_tray_item("new_murl"));
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(page_event_names("bar"), (std::vector<std::string>{"shown", "shown"}));
}

TEST_F(TrayTest, VoiceStartsARecordingOrTogglesTheOneInProgress) {
  // The first choice starts a recording and shows the bar. The second sends only voice_toggle,
  // with no further shown event, and the bar stays visible.
  ASSERT_TRUE(shell.choose_tray_item("voice"));
  EXPECT_TRUE(shell.visible("bar"));
  ASSERT_TRUE(shell.choose_tray_item("voice"));
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(page_event_names("bar"),
            (std::vector<std::string>{"voice_start", "shown", "voice_toggle"}));
}

TEST_F(TrayTest, ScreenshotHidesTheBarAndTellsNobody) {
  // The bar is made visible and the web app ready first, so that hiding the bar is observable. The
  // script count of the main page is the baseline.
  web_app_ready();
  show_bar(*app);
  const auto scripts = shell.scripts("main").size();
  ASSERT_TRUE(shell.choose_tray_item("screenshot"));
  EXPECT_FALSE(shell.visible("bar"));
  // Time is advanced so that any delayed script would have arrived; the main page's script count
  // must be unchanged.
  shell.advance(100ms);
  EXPECT_EQ(shell.scripts("main").size(), scripts);
}

TEST_F(TrayTest, QuitAsksTheEventLoopToExitWithZero) {
  ASSERT_TRUE(shell.choose_tray_item("quit"));
  // Quitting requests exit code 0 from the event loop and records Exit as the last run event; with
  // no update pending, no installer is started.
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
  EXPECT_EQ(shell.run_events().back(), RunEvent::Exit);
  EXPECT_TRUE(shell.installer_starts().empty()) << "nothing was pending";
}

TEST_F(TrayTest, QuitThatCannotReachTheEventLoopTearsDownAndEndsWithZero) {
  // When the exit request itself fails, quit tears down exactly once and still ends with code 0.
  shell.inject_failure(HeadlessOp::RequestExit, "loop gone");
  ASSERT_TRUE(shell.choose_tray_item("quit"));
  EXPECT_EQ(shell.teardowns(), 1);
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
}

TEST_F(TrayTest, UpdateWithNothingPendingDoesNothingAndStays) {
  offer_update();
  const auto records = shell.records().size();
  ASSERT_TRUE(shell.choose_tray_item("update"));
  // With no pending update, choosing the item adds only the record of the choice: no restart, no
  // exit, and the menu keeps the update item.
  EXPECT_EQ(shell.records().size(), records + 1) << "only the choice itself";
  EXPECT_EQ(shell.restarts(), 0);
  EXPECT_TRUE(shell.exit_codes().empty());
  EXPECT_EQ(shell.tray_menu_ids(),
            (Ids{"new_murl", "voice", "screenshot", "open", "update", "quit"}));
}

TEST_F(TrayTest, OtherIdsDoNothing) {
  // Ids must match exactly, so case or whitespace variants, an empty id and unknown names add no
  // shell record. "waiting" is among them and does nothing when chosen.
  const auto records = shell.records().size();
  for (std::string_view id : {"waiting", "Quit", "open ", "", "murlo"})
    on_tray_menu_event(*app, id);
  EXPECT_EQ(shell.records().size(), records);
}

}  // namespace
}  // namespace murlo::testing
