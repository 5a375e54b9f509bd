// The system-wide shortcuts: the accelerator grammar, shortcuts.json, registration with the
// system and what a press does, and the four commands that read and change them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture_fixture.h"

namespace murlo::testing {
namespace {

// ---- The accelerator grammar -------------------------------------------------------------------

TEST(AcceleratorGrammar, AcceptedTextsAndTheShortcutsTheyName) {
  // A case whose expected value is empty must be refused by parse_accelerator. The cases show the
  // letters of keys' first argument pairing with Alt, Control, Shift and Super as a, c, s and w,
  // written in alphabetical order.
  struct Case {
    std::string text;
    std::optional<Shortcut> expected;
  };
  // "Alt+" (4 bytes), 56 spaces and "KeyV" (4 bytes) add up to exactly 64 bytes, and that text is
  // accepted; the case with one more space has 65 bytes and is refused.
  const std::string spaces56(56, ' ');
  // U+3000 takes 3 bytes in UTF-8, so 18 of them are 54 bytes. With "Alt+" (4), U+00A0 (2) and
  // "KeyV" (4), that gives 4 + 54 + 2 + 4 = 64 bytes.
  const std::string ideographic18 = [] {
    std::string s;
    for (int i = 0; i < 18; ++i)
      s += "\u3000";
    return s;
  }();
  // Each text is parsed on its own. Repeated modifiers, letter case and modifier order do not
  // change the resulting Shortcut, so different texts can expect the same value.
  const std::vector<Case> cases = {
      // The defaults, and letter case and white space around the pieces ignored.
      {"Alt+Shift+Space", keys("as", "Space")},
      {"Alt+Shift+KeyV", keys("as", "KeyV")},
      {"alt+shift+keyv", keys("as", "KeyV")},
      {"ctrl + alt + keyv", keys("ac", "KeyV")},
      {"CONTROL+ALT+V", keys("ac", "KeyV")},
      {"CmdOrCtrl+Option+KeyV", keys("ac", "KeyV")},
      {"\tAlt\u00A0+\u2003KeyV\u3000", keys("a", "KeyV")},
      {"Super+Space", keys("w", "Space")},
      {"Cmd+KeyA", keys("w", "KeyA")},
      {"command+F24", keys("w", "F24")},
      {"CommandOrControl+Shift+1", keys("cs", "Digit1")},
      {"CmdOrControl+Digit0", keys("c", "Digit0")},
      {"CommandOrCtrl+Control+Ctrl+KeyQ", keys("c", "KeyQ")},  // a repeated modifier counts once
      {"Alt+Alt+Shift+Shift+F1", keys("as", "F1")},
      {"Alt+KeyA", keys("a", "KeyA")},
      // Key names of every shape.
      {"Alt+`", keys("a", "Backquote")},
      {"Alt+\\", keys("a", "Backslash")},
      {"Alt+[", keys("a", "BracketLeft")},
      {"Alt+BracketRight", keys("a", "BracketRight")},
      {"Alt+,", keys("a", "Comma")},
      {"Alt+=", keys("a", "Equal")},
      {"Alt+-", keys("a", "Minus")},
      {"Alt+.", keys("a", "Period")},
      {"Alt+'", keys("a", "Quote")},
      {"Alt+;", keys("a", "Semicolon")},
      {"Alt+/", keys("a", "Slash")},
      {"Alt+CapsLock", keys("a", "CapsLock")},
      {"Alt+PageDown", keys("a", "PageDown")},
      {"Alt+Up", keys("a", "ArrowUp")},
      {"Alt+ArrowLeft", keys("a", "ArrowLeft")},
      {"Alt+Esc", keys("a", "Escape")},
      {"Alt+F12", keys("a", "F12")},
      {"Alt+Num7", keys("a", "Numpad7")},
      {"Alt+numpad0", keys("a", "Numpad0")},
      {"Alt+NumPlus", keys("a", "NumpadAdd")},
      {"Alt+NumpadEnter", keys("a", "NumpadEnter")},
      {"Alt+PauseBreak", keys("a", "Pause")},
      {"Alt+VolumeMute", keys("a", "AudioVolumeMute")},
      {"Alt+MediaTrackPrev", keys("a", "MediaTrackPrevious")},
      // Full Unicode upper case: dotless i, long s and the ligatures become ASCII letters.
      {"Alt+Sh\u0131ft+KeyV", keys("as", "KeyV")},
      {"Alt+\u0131", keys("a", "KeyI")},
      {"Alt+\u017Fpace", keys("a", "Space")},
      {"Alt+Key\u017F", keys("a", "KeyS")},
      {"Alt+MEDIA\uFB06OP", keys("a", "MediaStop")},
      {"Alt+MEDIA\uFB05OP", keys("a", "MediaStop")},
      {"Alt+Shi\uFB00+KeyA", std::nullopt},  // "SHIFF"
      {"Alt+\u00DF", std::nullopt},          // "SS" names no key
      {"Alt+Key\u00DF", std::nullopt},
      {"Alt+\u1E9E", std::nullopt},      // capital sharp s stays itself
      {"Alt+\u212A", std::nullopt},      // the Kelvin sign is no K
      {"Alt+\u200BKeyV", std::nullopt},  // a zero-width space is not white space
      // The byte limit comes first; white space counts in bytes.
      {"Alt+" + spaces56 + "KeyV", keys("a", "KeyV")},
      {"Alt+" + spaces56 + " KeyV", std::nullopt},
      {"Alt+" + ideographic18 + "\u00A0KeyV", keys("a", "KeyV")},  // 64 bytes, 24 characters
      {"Alt+" + ideographic18 + "\u00A0 KeyV", std::nullopt},      // 65 bytes
      {"Shift+" + std::string(54, ' ') + "KeyV", std::nullopt},    // 64 bytes, judged: Shift alone
      // Refused by the grammar.
      {"KeyV", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"Alt+", std::nullopt},
      {"+Alt+KeyV", std::nullopt},
      {"Alt+KeyV+", std::nullopt},
      {"Ctrl++", std::nullopt},
      {"Alt+ +KeyA", std::nullopt},
      {"Alt+Shift", std::nullopt},
      {"Alt+KeyV+Shift", std::nullopt},
      {"Alt+KeyV+KeyB", std::nullopt},
      {"Alt+A+B", std::nullopt},
      {"Alt+Key V", std::nullopt},
      {"Alt+KeyAB", std::nullopt},
      {"Alt+Key", std::nullopt},
      {"Alt+F0", std::nullopt},
      {"Alt+F01", std::nullopt},
      {"Alt+F25", std::nullopt},
      {"Alt+Num10", std::nullopt},
      {"Meta+KeyA", std::nullopt},
      {"AltGr+KeyA", std::nullopt},
      {"Alt+Plus", std::nullopt},
      // The program's own rule: Alt, Control or Super must be held.
      {"Shift+KeyA", std::nullopt},
      {"Shift+Shift+F5", std::nullopt},
  };
  // The text is streamed into the failure message so that a failing case can be told apart from
  // the many others.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_accelerator(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

// parse_action does no case folding and no trimming, so only the three lower-case names are
// accepted.
TEST(AcceleratorGrammar, ActionNamesMatchExactly) {
  EXPECT_EQ(parse_action("text"), ShortcutAction::Text);
  EXPECT_EQ(parse_action("voice"), ShortcutAction::Voice);
  EXPECT_EQ(parse_action("screenshot"), ShortcutAction::Screenshot);
  // A refused name gives a value that tests false, so both unknown names and altered spellings of
  // known ones land here.
  for (std::string_view name : {"Text", " voice", "screenshot ", "note", ""})
    EXPECT_FALSE(parse_action(name)) << name;
}

// ---- The program with its shortcuts
// --------------------------------------------------------------

Json entry(std::string accelerator, std::string action, std::string fallback, bool registered) {
  // This is one element of the get_shortcuts answer. "default" holds the action's default
  // accelerator text, which stays the same whatever the user sets.
  return {{"accelerator", std::move(accelerator)},
          {"action", std::move(action)},
          {"default", std::move(fallback)},
          {"registered", registered}};
}

// This is the whole answer when there are no user entries, always ordered text, voice, screenshot.
// The flag argument sets "registered" on all three entries at once.
Json defaults(bool registered = true) {
  return Json::array({entry("Alt+Shift+Space", "text", "Alt+Shift+Space", registered),
                      entry("Alt+Shift+KeyV", "voice", "Alt+Shift+KeyV", registered),
                      entry("Alt+Shift+KeyS", "screenshot", "Alt+Shift+KeyS", registered)});
}

// This is the answer set_shortcut gives when a change is accepted.
Json ok() {
  return {{"ok", true}};
}
// These are the answers for refused changes; the reasons used below are "invalid", "duplicate" and
// "taken".
Json refused(std::string reason) {
  return {{"ok", false}, {"reason", std::move(reason)}};
}

// These are the Shortcut values that the three default texts parse to, and they are what the shell
// registers at start.
const Shortcut kText = keys("as", "Space");
const Shortcut kVoice = keys("as", "KeyV");
const Shortcut kScreenshot = keys("as", "KeyS");

// These helpers issue commands through the CaptureTest fixture's main_call and inspect the
// headless shell's records.
class ShortcutsTest : public CaptureTest {
 protected:
  Json set(std::string action, std::string accelerator) {
    // Both strings are sent exactly as given, so tests can check that the stored text keeps its
    // spelling.
    return main_call("set_shortcut", {{"action", action}, {"accelerator", accelerator}});
  }
  Json get() { return main_call("get_shortcuts"); }
  void suspend(bool suspended) {
    // suspend_shortcuts answers null whether or not it changes anything, including when the lock
    // is poisoned.
    EXPECT_EQ(main_call("suspend_shortcuts", {{"suspended", suspended}}), Json(nullptr));
  }
  bool registered(const Shortcut& shortcut) {
    // This checks the shell's current registrations, not the program's "registered" flags, which
    // can differ from them (see the suspend test).
    const auto all = shell.registered_shortcuts();
    return std::ranges::find(all, shortcut) != all.end();
  }
  // This returns empty when the file is absent; otherwise it parses the file, which lets tests
  // compare its content without depending on key order or spacing.
  std::optional<Json> shortcuts_file() {
    auto text = data_file("shortcuts.json");
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
};

TEST_F(ShortcutsTest, WithoutAFileTheDefaultsAreRegisteredInActionOrder) {
  start();
  EXPECT_EQ(get(), defaults());
  EXPECT_EQ(shell.registered_shortcuts(), (std::vector<Shortcut>{kText, kVoice, kScreenshot}));
  EXPECT_TRUE(shell.stderr_lines().empty());
  // The defaults come from code, not from a file created on first run.
  EXPECT_FALSE(data_file("shortcuts.json")) << "loading never writes the file";
}

TEST_F(ShortcutsTest, TheFileKeepsOnlyValidEntriesOfKnownActions) {
  // "Shift+KeyT" holds none of Alt, Control or Super, and "note" is no action, so only the voice
  // entry is taken.
  write_data_file("shortcuts.json",
                  R"({"text":"Shift+KeyT","voice":"Ctrl+Alt+KeyV","note":"Alt+KeyN"})");
  start();
  Json expected = defaults();
  // Index 1 is voice because entries always come in action order.
  expected[1]["accelerator"] = "Ctrl+Alt+KeyV";
  EXPECT_EQ(get(), expected);
  EXPECT_TRUE(registered(keys("ac", "KeyV")));
  EXPECT_FALSE(registered(kVoice));
  // Skipped entries are not reported and the file stays as it was until the next save, which
  // writes only what was taken.
  EXPECT_TRUE(shell.stderr_lines().empty());
  // The file is compared byte for byte, so loading neither rewrites nor cleans it.
  EXPECT_EQ(data_file("shortcuts.json"),
            R"({"text":"Shift+KeyT","voice":"Ctrl+Alt+KeyV","note":"Alt+KeyN"})");
  EXPECT_EQ(set("screenshot", "Ctrl+Alt+KeyS"), ok());
  // The save writes the accepted state only: voice from the file and the new screenshot. The
  // refused text entry and the unknown note entry are gone.
  EXPECT_EQ(shortcuts_file(), (Json{{"voice", "Ctrl+Alt+KeyV"}, {"screenshot", "Ctrl+Alt+KeyS"}}));
}

// In every one of these files something is wrong, and the whole file is discarded, even when its
// voice entry on its own would be valid.
TEST_F(ShortcutsTest, AFileThatIsNotAnObjectOfStringsCountsAsEmpty) {
  const std::vector<std::string> files = {
      R"({"voice":"Ctrl+Alt+KeyV","text":5})",
      R"({"voice":"Ctrl+Alt+KeyV","text":null})",
      R"({"voice":"Ctrl+Alt+KeyV","text":["Alt+KeyT"]})",
      // A name given twice keeps its last text, but an earlier value must be text too.
      R"({"voice":5,"voice":"Ctrl+Alt+KeyV"})",
      R"({"voice":"Ctrl+Alt+KeyV"} x)",
      R"({"voice":"Ctrl+Alt+KeyV"}{})",
      "\xEF\xBB\xBF{\"voice\":\"Ctrl+Alt+KeyV\"}",
      R"({"voice":"Ctrl+Alt+KeyV",})",
      R"([["voice","Ctrl+Alt+KeyV"]])",
      R"("voice")",
      "",
      "{\"voice\":\"Ctrl+Alt+Key\xFF\"}",
  };
  for (const std::string& text : files) {
    SCOPED_TRACE(text);
    write_data_file("shortcuts.json", text);
    // This reloads directly without start(), replacing the app's shortcut state so each text is
    // judged fresh.
    app->shortcuts = load_shortcut_state(*app);
    auto fields = app->shortcuts->fields.lock();
    EXPECT_TRUE(fields->accelerators.empty());
    // The file path is kept even when the content is refused, so a later save still writes to it.
    EXPECT_EQ(fields->file, data_folder() / "shortcuts.json");
  }
}

// Accepted texts are stored exactly as written, without normalising. A duplicated name takes its
// last value, and if that value is refused the action gets nothing rather than the earlier value.
// A wrongly cased name such as "Voice" is skipped while the other entries are kept.
TEST_F(ShortcutsTest, FileFormsThatAreRead) {
  struct Case {
    std::string text;
    std::map<ShortcutAction, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \r\n\t{ \"voice\" : \"ctrl + alt + keyv\" }\n ",
       {{ShortcutAction::Voice, "ctrl + alt + keyv"}}},
      {R"({"voice":"Alt+KeyX","voice":"Ctrl+Alt+KeyV"})",
       {{ShortcutAction::Voice, "Ctrl+Alt+KeyV"}}},
      {R"({"voice":"Ctrl+Alt+KeyV","voice":"Shift+KeyV"})", {}},  // the last text is refused
      {R"({"Voice":"Ctrl+Alt+KeyV","screenshot":"Alt+PrintScreen"})",
       {{ShortcutAction::Screenshot, "Alt+PrintScreen"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_data_file("shortcuts.json", c.text);
    app->shortcuts = load_shortcut_state(*app);
    EXPECT_EQ(app->shortcuts->fields.lock()->accelerators, c.expected);
  }
}

TEST_F(ShortcutsTest, WithoutADataFolderTheDefaultsWorkAndNothingIsWritten) {
  // With no roaming data folder the program has no path for shortcuts.json, but set and reset
  // still succeed.
  shell.set_roaming_data_folder(std::nullopt);
  start();
  EXPECT_FALSE(app->shortcuts->fields.lock()->file.has_value());
  EXPECT_EQ(set("voice", "Ctrl+Alt+KeyV"), ok());
  EXPECT_EQ(main_call("reset_shortcuts"), defaults());
  // Every store_file record is checked, so no write to any path ending in shortcuts.json slipped
  // through.
  for (const ShellRecord& record : shell.records_of("store_file"))
    EXPECT_EQ(record.target.find("shortcuts.json"), std::string::npos);
}

TEST_F(ShortcutsTest, SetStoresTheTextUnchangedRegistersAndSaves) {
  start();
  EXPECT_EQ(set("voice", "ctrl + alt + keyv"), ok());
  // The entry shows the text as typed, while registration uses the parsed form, keys("ac",
  // "KeyV").
  EXPECT_EQ(get()[1], entry("ctrl + alt + keyv", "voice", "Alt+Shift+KeyV", true));
  EXPECT_EQ(shell.registered_shortcuts(),
            (std::vector<Shortcut>{kText, keys("ac", "KeyV"), kScreenshot}));
  // Only actions changed by the user are written; the text and screenshot defaults stay out of the
  // file.
  EXPECT_EQ(data_file("shortcuts.json"), R"({"voice":"ctrl + alt + keyv"})");

  // Its own default is a change like any other: it passes and becomes a user entry.
  EXPECT_EQ(set("voice", "Alt+Shift+KeyV"), ok());
  // Setting an action back to its default text does not delete its entry; the entry stays in the
  // file.
  EXPECT_EQ(data_file("shortcuts.json"), R"({"voice":"Alt+Shift+KeyV"})");
}

TEST_F(ShortcutsTest, InvalidActionsAndAcceleratorsChangeNothing) {
  start();
  // Counting after start() means any register_shortcut record added by the refused calls would
  // show up as a difference.
  const auto registrations = shell.records_of("register_shortcut").size();
  // The refusals, in order, are: a wrongly cased action, an unknown action, a shortcut without
  // Alt, Control or Super, two keys, and an empty text. All of them answer "invalid".
  for (auto [action, accelerator] :
       std::vector<std::pair<std::string, std::string>>{{"Voice", "Ctrl+Alt+KeyV"},
                                                        {"note", "Ctrl+Alt+KeyV"},
                                                        {"voice", "Shift+KeyV"},
                                                        {"voice", "Alt+KeyV+KeyB"},
                                                        {"voice", ""}}) {
    EXPECT_EQ(set(action, accelerator), refused("invalid")) << action << " " << accelerator;
  }
  EXPECT_EQ(get(), defaults());
  EXPECT_EQ(shell.records_of("register_shortcut").size(), registrations);
  EXPECT_FALSE(data_file("shortcuts.json"));
}

// Duplicates are found by comparing parsed shortcuts. "alt+shift+space" equals the text default,
// and "Shift+Alt+KeyV" equals the voice default despite the different modifier order.
TEST_F(ShortcutsTest, DuplicatesCompareWithTheOtherActionsCurrentShortcutsDefaultsIncluded) {
  start();
  EXPECT_EQ(set("voice", "alt+shift+space"), refused("duplicate"));
  EXPECT_EQ(set("screenshot", "Shift+Alt+KeyV"), refused("duplicate"));
  EXPECT_EQ(get(), defaults());
  EXPECT_FALSE(data_file("shortcuts.json"));

  EXPECT_EQ(set("text", "Ctrl+Alt+Space"), ok());
  EXPECT_EQ(set("voice", "alt+shift+space"), ok()) << "the text default is free now";
  // "CONTROL+ALT+SPACE" parses to the same shortcut as text's new "Ctrl+Alt+Space", so it is
  // refused.
  EXPECT_EQ(set("screenshot", "CONTROL+ALT+SPACE"), refused("duplicate"));
  EXPECT_EQ(shortcuts_file(), (Json{{"text", "Ctrl+Alt+Space"}, {"voice", "alt+shift+space"}}));
}

TEST_F(ShortcutsTest, AShortcutTheSystemRefusesIsTakenAndThePreviousOneComesBack) {
  start();
  const Shortcut held = keys("ac", "KeyV");
  // From here on the headless shell refuses to register this one combination.
  shell.refuse_shortcut(held);

  // From the default: the entry goes again and nothing is written.
  EXPECT_EQ(set("voice", "Ctrl+Alt+KeyV"), refused("taken"));
  EXPECT_EQ(get(), defaults());
  // The previous voice shortcut was registered again after the refusal.
  EXPECT_TRUE(registered(kVoice));
  EXPECT_FALSE(registered(held));
  EXPECT_FALSE(data_file("shortcuts.json"));
  // This is the line format written when a registration fails: the text as given, followed by the
  // action name.
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{"[murlo] could not register Ctrl+Alt+KeyV for voice"}));

  // From a user entry: that entry is put back and registered again; the file keeps it.
  EXPECT_EQ(set("voice", "Alt+KeyM"), ok());
  // The suspension is set so the test can check that the failed change below leaves the shortcuts
  // registered rather than suspended.
  suspend(true);
  EXPECT_EQ(set("voice", "ctrl+alt+v"), refused("taken"));
  // The restored entry is the user's Alt+KeyM, not the default, and its flag is true again.
  EXPECT_EQ(get()[1], entry("Alt+KeyM", "voice", "Alt+Shift+KeyV", true));
  EXPECT_EQ(shell.registered_shortcuts(),
            (std::vector<Shortcut>{kText, keys("a", "KeyM"), kScreenshot}))
      << "the change cleared the suspension, and the undo keeps it cleared";
  EXPECT_EQ(data_file("shortcuts.json"), R"({"voice":"Alt+KeyM"})");
  EXPECT_EQ(shell.stderr_lines().back(), "[murlo] could not register ctrl+alt+v for voice");
}

TEST_F(ShortcutsTest, ARefusedShortcutAtStartIsReportedAndCanStillBeChanged) {
  // The refusal is set before start(), so the initial registration of the screenshot default
  // fails.
  shell.refuse_shortcut(kScreenshot);
  start();
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{"[murlo] could not register Alt+Shift+KeyS for screenshot"}));
  // Only the refused action's flag is false; the other two registered normally.
  EXPECT_EQ(get()[2]["registered"], false);
  EXPECT_EQ(get()[0]["registered"], true);
  // The new accelerator goes through the usual checks and registers, which sets the flag back to
  // true.
  EXPECT_EQ(set("screenshot", "Alt+PrintScreen"), ok());
  EXPECT_EQ(get()[2]["registered"], true);
}

TEST_F(ShortcutsTest, SuspendUnregistersEverythingUntilLiftedButKeepsTheFlags) {
  start();
  suspend(true);
  EXPECT_TRUE(shell.registered_shortcuts().empty());
  // While suspended nothing is registered, so the shell reports the press as not delivered.
  EXPECT_FALSE(shell.press(kText));
  EXPECT_EQ(get(), defaults(true)) << "the last registration's outcome stays";
  // Suspending a second time changes nothing.
  suspend(true);
  EXPECT_TRUE(shell.registered_shortcuts().empty());
  suspend(false);
  // Lifting the suspension registers all three again, in action order.
  EXPECT_EQ(shell.registered_shortcuts(), (std::vector<Shortcut>{kText, kVoice, kScreenshot}));
  EXPECT_FALSE(data_file("shortcuts.json")) << "the flag is never saved";

  suspend(true);
  EXPECT_EQ(set("text", "Ctrl+Alt+Space"), ok());
  // All three shortcuts are registered again, not only the one that changed.
  EXPECT_EQ(shell.registered_shortcuts().size(), 3u) << "a successful change lifts the suspension";
  EXPECT_FALSE(app->shortcuts->fields.lock()->suspended);

  suspend(true);
  // "Alt+Shift+KeyS" is screenshot's current shortcut, so the change is refused as a duplicate.
  EXPECT_EQ(set("text", "Alt+Shift+KeyS"), refused("duplicate"));
  EXPECT_TRUE(shell.registered_shortcuts().empty()) << "a refused change does not";
}

TEST_F(ShortcutsTest, ResetWritesAnEmptyObjectAndAnswersTheDefaults) {
  write_data_file("shortcuts.json", R"({"voice":"Ctrl+Alt+KeyV","text":"Alt+KeyT"})");
  start();
  // This shows that reset also lifts a suspension, as the registrations below prove.
  suspend(true);
  EXPECT_EQ(main_call("reset_shortcuts"), defaults());
  // Reset writes an empty object rather than deleting the file.
  EXPECT_EQ(data_file("shortcuts.json"), "{}");
  EXPECT_EQ(shell.registered_shortcuts(), (std::vector<Shortcut>{kText, kVoice, kScreenshot}));
}

TEST_F(ShortcutsTest, APoisonedLockRefusesChangesButTheCommandsStillAnswer) {
  start();
  // This poisons the lock on the shortcut fields, so every later attempt to lock them fails.
  app->shortcuts->fields.poison_for_test();
  const auto registrations = shell.records_of("register_shortcut").size();
  // A change that cannot take the lock is answered "invalid".
  EXPECT_EQ(set("voice", "Ctrl+Alt+KeyV"), refused("invalid"));
  // With no readable state, get and reset answer an empty list instead of failing.
  EXPECT_EQ(get(), Json::array());
  EXPECT_EQ(main_call("reset_shortcuts"), Json::array());
  suspend(true);
  EXPECT_EQ(shell.records_of("register_shortcut").size(), registrations);
  EXPECT_EQ(shell.registered_shortcuts().size(), 3u) << "nothing was unregistered either";
  EXPECT_FALSE(data_file("shortcuts.json"));
  // The shortcut is still registered with the system, so the press is delivered, but nothing acts
  // on it.
  EXPECT_TRUE(shell.press(kText));
  EXPECT_FALSE(shell.visible("bar")) << "a press does nothing";
}

// ---- Presses
// ------------------------------------------------------------------------------------------

std::string hotkey_script(std::string_view action) {
  // This is the script sent to the main page for each press. It does nothing when
  // window.__murloDesktop is not defined there.
  return "window.__murloDesktop && window.__murloDesktop.dispatch('hotkey_used', "
         "{\"action\":\"" +
         std::string(action) + "\"});";
}

TEST_F(ShortcutsTest, TheTextShortcutOpensTheBarAndClosesItAgain) {
  start();
  ASSERT_TRUE(shell.press(kText));
  EXPECT_TRUE(shell.visible("bar"));
  // The expected x works out to 1920 + 560 = 2480.
  EXPECT_EQ(shell.position("bar").x, 1920 + (2560 - 1440) / 2);
  // Each showing of the bar sends it a "shown" page event.
  EXPECT_EQ(page_event_names("bar"), (std::vector<std::string>{"shown"}));
  ASSERT_TRUE(shell.press(kText));
  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_TRUE(shell.scripts("main").empty()) << "not ready: the web application is not told";
}

TEST_F(ShortcutsTest, AReadyWebApplicationHearsOfEveryPressFirst) {
  start();
  web_app_ready();
  // Scripts sent before the presses are skipped by indexing from this count.
  const auto before = shell.scripts("main").size();
  ASSERT_TRUE(shell.press(kVoice));
  ASSERT_TRUE(shell.press(kScreenshot));
  ASSERT_TRUE(shell.press(kText));
  auto scripts = shell.scripts("main");
  ASSERT_EQ(scripts.size(), before + 3);
  EXPECT_EQ(scripts[before], hotkey_script("voice"));
  EXPECT_EQ(scripts[before + 1], hotkey_script("screenshot"));
  EXPECT_EQ(scripts[before + 2], hotkey_script("text"));
  // Voice started a recording and showed the bar, screenshot hid it, text showed it again.
  EXPECT_EQ(page_event_names("bar"), (std::vector<std::string>{"voice_start", "shown", "shown"}));
  EXPECT_TRUE(shell.visible("bar"));
  // Advancing the clock lets the screenshot worker finish before the fixture is torn down.
  shell.advance(std::chrono::milliseconds(100));  // the screenshot worker ends
}

TEST_F(ShortcutsTest, OnlyAPressActsAndOnlyAShortcutOfAnAction) {
  start();
  web_app_ready();
  const auto scripts = shell.scripts("main").size();
  // A release of a bound shortcut and a press of an unbound one are both ignored.
  on_global_shortcut(*app, kText, ShortcutEventKind::Released);
  on_global_shortcut(*app, keys("ac", "KeyV"), ShortcutEventKind::Pressed);
  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_TRUE(shell.page_events("bar").empty());
  EXPECT_EQ(shell.scripts("main").size(), scripts);

  // The press is matched by the shortcut it names, not by the text.
  EXPECT_EQ(set("voice", "ctrl+alt+v"), ok());
  // The parsed "ctrl+alt+v" equals keys("ac", "KeyV"), so this press now finds the voice action.
  on_global_shortcut(*app, keys("ac", "KeyV"), ShortcutEventKind::Pressed);
  EXPECT_EQ(shell.scripts("main").back(), hotkey_script("voice"));
}

TEST_F(ShortcutsTest, ReadyButWithoutAMainWindowTheWebApplicationIsNotTold) {
  // Without start(), state and shortcuts are built by hand, and only a hidden bar window exists;
  // there is no main window.
  app->state = load_app_state(*app);
  app->shortcuts = load_shortcut_state(*app);
  WindowSpec bar;
  bar.label = "bar";
  bar.page = "bar.html";
  bar.visible = false;
  ASSERT_TRUE(shell.create_window(bar));
  // The page is marked ready, which on its own would send a script to the main window.
  app->state->page_ready = true;
  on_global_shortcut(*app, kText, ShortcutEventKind::Pressed);
  EXPECT_TRUE(shell.visible("bar"));
  // No script is sent to any window at all, not just to main.
  EXPECT_TRUE(shell.records_of("script").empty());
}

TEST_F(ShortcutsTest, TwoActionsLoadedWithOneShortcutRunOnlyTheFirst) {
  // Both texts parse to the same shortcut. Loading accepts them because duplicates are not checked
  // on load.
  write_data_file("shortcuts.json", R"({"screenshot":"Ctrl+Alt+KeyQ","voice":"ctrl+alt+q"})");
  start();
  // The number of threads started so far; a screenshot action would add to it.
  const auto threads = shell.records_of("start_thread").size();
  // The second registration of the same combination is the system's to refuse.
  EXPECT_TRUE(registered(keys("ac", "KeyQ")));
  // Voice is registered before screenshot because registration follows action order, so the system
  // refuses the screenshot registration.
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{"[murlo] could not register Ctrl+Alt+KeyQ for screenshot"}));
  ASSERT_TRUE(shell.press(keys("ac", "KeyQ")));
  // Only the voice action ran.
  EXPECT_EQ(page_event_names("bar"), (std::vector<std::string>{"voice_start", "shown"}));
  EXPECT_TRUE(shell.visible("bar")) << "the screenshot action did not run";
  EXPECT_EQ(shell.records_of("start_thread").size(), threads);
}

TEST_F(ShortcutsTest, ALoadedDuplicateOfTheTextDefaultRunsTheTextAction) {
  write_data_file("shortcuts.json", R"({"voice":"Alt+Shift+Space"})");
  start();
  // The duplicate voice entry is loaded and kept, but the system refuses its registration.
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{"[murlo] could not register Alt+Shift+Space for voice"}));
  Json expected = defaults();
  expected[1]["accelerator"] = "Alt+Shift+Space";
  // The entry still shows the loaded text, with its flag set to false.
  expected[1]["registered"] = false;
  EXPECT_EQ(get(), expected);
  ASSERT_TRUE(shell.press(kText));
  // Only "shown" appears, with no voice_start, so the text action ran.
  EXPECT_EQ(page_event_names("bar"), (std::vector<std::string>{"shown"}));
}

// ---- A system that answers later (the desktop portal) -------------------------------------------

class LateVerdictTest : public ShortcutsTest {
 protected:
  // Set-up registers at once; what follows is answered when the test says.
  void start_holding() {
    // start() registers the defaults immediately. Only after it are verdicts held, so the later
    // registrations wait for give_shortcut_verdict.
    start();
    shell.hold_shortcut_verdicts(true);
  }
  PendingReply call_set(std::string action, std::string accelerator) {
    // The reply is pending; settle() runs whatever work the call has queued, without giving any
    // verdict.
    auto reply = shell.call_command("main", kWebPage, "set_shortcut",
                                    {{"action", action}, {"accelerator", accelerator}});
    shell.settle();
    return reply;
  }
  // This is only valid once the reply is ready.
  static Json answer_of(const PendingReply& reply) { return reply.get().json(); }
};

TEST_F(LateVerdictTest, SetShortcutAnswersWithTheVerdictAndPutsBackARefusedShortcut) {
  start_holding();
  auto reply = call_set("voice", "Ctrl+Alt+KeyV");
  EXPECT_FALSE(reply.ready()) << "answered before the system gave its verdict";
  // The set names each action and describes it by the tray's text.
  auto sets = shell.held_shortcut_sets();
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].size(), 3u);
  EXPECT_EQ(sets[0][0].id, "text");
  EXPECT_EQ(sets[0][0].description, "New murl");
  EXPECT_EQ(sets[0][1].id, "voice");
  EXPECT_EQ(sets[0][1].description, "Murl by voice");
  EXPECT_EQ(sets[0][1].shortcut, keys("ac", "KeyV"));
  EXPECT_EQ(sets[0][2].id, "screenshot");
  EXPECT_EQ(sets[0][2].description, "Murl a screenshot");

  // The verdicts are given per action in set order, so the second value refuses voice.
  shell.give_shortcut_verdict(0, {true, false, true});
  shell.settle();
  ASSERT_TRUE(reply.ready());
  EXPECT_EQ(answer_of(reply), refused("taken"));
  EXPECT_EQ(shell.stderr_lines().back(), "[murlo] could not register Ctrl+Alt+KeyV for voice");
  // Nothing is saved when the verdict refuses the change.
  EXPECT_FALSE(shortcuts_file());
  // The default is asked for again; its verdict decides `registered`.
  sets = shell.held_shortcut_sets();
  // Putting back the voice default submits a second set, with index 1.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1][1].shortcut, kVoice);
  shell.give_shortcut_verdict(1, {true, true, true});
  EXPECT_EQ(get(), defaults());
  // The desktop changes its bindings later: the flags follow.
  shell.give_shortcut_verdict(1, {true, true, false});
  EXPECT_EQ(get()[2], entry("Alt+Shift+KeyS", "screenshot", "Alt+Shift+KeyS", false));
  EXPECT_EQ(shell.stderr_lines().back(),
            "[murlo] could not register Alt+Shift+KeyS for screenshot");
}

TEST_F(LateVerdictTest, AnAcceptedShortcutIsSavedOnlyOnceTheVerdictCame) {
  start_holding();
  auto reply = call_set("text", "Ctrl+Alt+KeyT");
  EXPECT_FALSE(reply.ready());
  // The file is still absent while the verdict is pending.
  EXPECT_FALSE(shortcuts_file());
  shell.give_shortcut_verdict(0, {true, true, true});
  shell.settle();
  ASSERT_TRUE(reply.ready());
  EXPECT_EQ(answer_of(reply), ok());
  EXPECT_EQ(shortcuts_file(), Json({{"text", "Ctrl+Alt+KeyT"}}));
  EXPECT_EQ(get()[0], entry("Ctrl+Alt+KeyT", "text", "Alt+Shift+Space", true));

  auto reset = shell.call_command("main", kWebPage, "reset_shortcuts");
  shell.settle();
  EXPECT_FALSE(reset.ready()) << "reset answered before the verdict";
  // The verdict for the reset's set refuses text, and the reset answer reports this.
  shell.give_shortcut_verdict(1, {false, true, true});
  shell.settle();
  ASSERT_TRUE(reset.ready());
  // Reset answers only after the verdict, and its answer carries the flags that the verdict
  // decided.
  EXPECT_EQ(answer_of(reset)[0], entry("Alt+Shift+Space", "text", "Alt+Shift+Space", false));
}

}  // namespace
}  // namespace murlo::testing
