// The tray, its menu, and system-wide shortcuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace murlo {
namespace {

// Each test starts with five menu items, a menu holding three of them, and a tray whose handler
// records every chosen id. The items "update" and "waiting" are created but kept out of the menu,
// so tests can insert them later or check that choosing them fails.
class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each tuple holds id, text and enabled. "waiting" is the only item that starts disabled, and
    // it has no text until it is relabelled.
    for (auto [id, text, enabled] : {std::tuple{"waiting", "", false},
                                     {"new_murl", "New", true},
                                     {"open", "Open", true},
                                     {"update", "Update", true},
                                     {"quit", "Quit", true}}) {
      auto item = shell.create_menu_item(id, text, enabled);
      ASSERT_TRUE(item);
      items[id] = *item;
    }
    // The order of this list is the menu's starting order: new_murl, open, quit.
    auto created = shell.create_menu({items["new_murl"], items["open"], items["quit"]});
    ASSERT_TRUE(created);
    menu = *created;
    // The menu has to exist before the tray, because the spec carries its handle.
    TraySpec spec;
    spec.id = "murlo";
    spec.menu = menu;
    spec.tooltip = "Murlo";
    // The handler captures this, so `chosen` gets each delivered id in call order.
    spec.on_menu_event = [this](std::string_view id) { chosen.emplace_back(id); };
    ASSERT_TRUE(shell.create_tray(std::move(spec)));
  }

  HeadlessShell shell;
  // This holds handles for all five items by id, including the two that are not in the menu.
  std::map<std::string, MenuItemHandle> items;
  MenuHandle menu;
  std::vector<std::string> chosen;
};

TEST_F(TrayTest, TheMenuReadsItsItemsInOrderAfterEveryEdit) {
  EXPECT_EQ(shell.tray_menu_ids(), (std::vector<std::string>{"new_murl", "open", "quit"}));
  EXPECT_EQ(shell.tray()->tooltip, "Murlo");
  // The spec sets no icon, so the tray has none.
  EXPECT_FALSE(shell.tray()->icon.has_value());

  // The update line goes directly above quit: remove quit, append update, append quit.
  ASSERT_TRUE(shell.menu_remove(menu, items["quit"]));
  ASSERT_TRUE(shell.menu_append(menu, items["update"]));
  ASSERT_TRUE(shell.menu_append(menu, items["quit"]));
  // Inserting at index 0 puts "waiting" first, ahead of the four entries already there.
  ASSERT_TRUE(shell.menu_insert(menu, items["waiting"], 0));
  // Relabelling changes only the text; the item stays disabled, as the check below confirms.
  ASSERT_TRUE(shell.relabel_menu_entry(items["waiting"], "3 waiting"));
  EXPECT_EQ(shell.tray_menu_ids(),
            (std::vector<std::string>{"waiting", "new_murl", "open", "update", "quit"}));
  EXPECT_EQ(shell.tray_menu_texts(),
            (std::vector<std::string>{"3 waiting", "New", "Open", "Update", "Quit"}));
  EXPECT_EQ(shell.menu_item("waiting")->enabled, false);

  // Past the end appends; removing what is not there fails and changes nothing.
  ASSERT_TRUE(shell.menu_remove(menu, items["waiting"]));
  // After the removal the menu has four entries, so index 99 lies past the end and the item is
  // appended.
  ASSERT_TRUE(shell.menu_insert(menu, items["waiting"], 99));
  EXPECT_EQ(shell.tray_menu_ids().back(), "waiting");
  ASSERT_TRUE(shell.menu_remove(menu, items["waiting"]));
  // The item was already removed, so this second removal has nothing to remove.
  auto again = shell.menu_remove(menu, items["waiting"]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the item is not in the menu");
  // The failed removal is still recorded, with the item id as its target.
  EXPECT_EQ(shell.records_of("menu_remove").back().target, "waiting");
}

TEST_F(TrayTest, ChoosingAnItemCallsTheHandlerOnlyForEnabledItemsInTheMenu) {
  EXPECT_TRUE(shell.choose_tray_item("open"));
  // "update" exists as an item but is not in the menu, so choosing it fails and reaches no
  // handler.
  EXPECT_FALSE(shell.choose_tray_item("update")) << "created but not in the menu";
  ASSERT_TRUE(shell.menu_insert(menu, items["waiting"], 0));
  EXPECT_FALSE(shell.choose_tray_item("waiting")) << "disabled";
  // Only "open" reached the handler; the refused choices left no trace.
  EXPECT_EQ(chosen, (std::vector<std::string>{"open"}));
}

TEST_F(TrayTest, InjectedMenuFailuresChangeNothing) {
  // This failure is aimed at the "update" item, so appending any other item still works.
  shell.inject_failure(HeadlessOp::MenuAppend, "menu gone", "update");
  // This failure names no target, so relabelling "quit" fails as well.
  shell.inject_failure(HeadlessOp::RelabelMenuEntry, "menu gone");
  EXPECT_FALSE(shell.menu_append(menu, items["update"]));
  EXPECT_FALSE(shell.relabel_menu_entry(items["quit"], "Leave"));
  EXPECT_TRUE(shell.menu_append(menu, items["waiting"])) << "only update fails to append";
  // "quit" keeps its label because the relabel failed; "waiting" is appended with the text it was
  // created with.
  EXPECT_EQ(shell.tray_menu_texts(), (std::vector<std::string>{"New", "Open", "Quit", ""}));

  // The failure hits only creation of "quit"; creating "open" a second time succeeds.
  shell.inject_failure(HeadlessOp::CreateMenuItem, "no more items", "quit");
  EXPECT_TRUE(shell.create_menu_item("open", "Open", true));
  auto quit = shell.create_menu_item("quit", "Quit", true);
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message, "no more items");
}

TEST_F(TrayTest, TeardownRemovesTheTrayIcon) {
  shell.teardown();
  // After teardown the tray still reports its state, but it is no longer present.
  EXPECT_FALSE(shell.tray()->present);
  EXPECT_TRUE(shell.tray_menu_ids().empty());
  EXPECT_FALSE(shell.choose_tray_item("quit"));
}

TEST(HeadlessTrayCreation, FailuresOfTheMenuAndTrayAreInjectable) {
  HeadlessShell shell;
  auto item = shell.create_menu_item("quit", "Quit", true);
  ASSERT_TRUE(item);
  // With a count of 1 only the next create_menu fails, so the retry right after it succeeds.
  shell.inject_failure(HeadlessOp::CreateMenu, "menu failed", "", 1);
  EXPECT_FALSE(shell.create_menu({*item}));
  auto menu = shell.create_menu({*item});
  ASSERT_TRUE(menu);
  shell.inject_failure(HeadlessOp::CreateTray, "no tray", "murlo");
  TraySpec spec;
  spec.id = "murlo";
  spec.menu = *menu;
  auto tray = shell.create_tray(spec);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message, "no tray");
  // A failed tray creation leaves no tray at all.
  EXPECT_FALSE(shell.tray().has_value());
}

// ---- Shortcuts ----

TEST(HeadlessShortcuts, OnlyRegisteredShortcutsAreDeliveredPressedThenReleased) {
  HeadlessShell shell;
  std::vector<std::pair<std::string, ShortcutEventKind>> seen;
  AppDescription description;
  // The handler records each event as the shortcut's text form plus its kind.
  description.on_global_shortcut = [&](const Shortcut& shortcut, ShortcutEventKind kind) {
    seen.emplace_back(shortcut_text(shortcut), kind);
  };
  ASSERT_TRUE(shell.build(std::move(description), std::make_shared<AppConfig>()));

  const Shortcut new_murl{
      .alt = true, .control = false, .shift = true, .super = false, .code = "KeyV"};
  // This shortcut differs from new_murl only in its key code and is never registered.
  const Shortcut voice{
      .alt = true, .control = false, .shift = true, .super = false, .code = "KeyR"};
  const Shortcut held{
      .alt = false, .control = true, .shift = false, .super = false, .code = "Space"};
  // The shell marks this shortcut as held elsewhere, so registering it fails with the message
  // checked below.
  shell.refuse_shortcut(held);

  ASSERT_TRUE(shell.register_shortcut(new_murl));
  EXPECT_FALSE(shell.register_shortcut(new_murl)) << "registered twice";
  auto refused = shell.register_shortcut(held);
  ASSERT_FALSE(refused);
  // The text form joins the held modifiers and then the key code with "+".
  EXPECT_EQ(refused.error().message, "the shortcut Control+Space is held by another program");
  // Neither the duplicate nor the refused shortcut was added.
  EXPECT_EQ(shell.registered_shortcuts(), (std::vector<Shortcut>{new_murl}));

  // A press of a registered shortcut sends Pressed and then Released to the handler.
  EXPECT_TRUE(shell.press(new_murl));
  EXPECT_FALSE(shell.press(voice));
  // A refused shortcut is not registered, so pressing it delivers nothing.
  EXPECT_FALSE(shell.press(held));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutEventKind>>{
                      {"Alt+Shift+KeyV", ShortcutEventKind::Pressed},
                      {"Alt+Shift+KeyV", ShortcutEventKind::Released}}));

  shell.unregister_all_shortcuts();
  EXPECT_TRUE(shell.registered_shortcuts().empty());
  EXPECT_FALSE(shell.press(new_murl));
  // The press after unregistering added nothing to the two earlier events.
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace murlo
