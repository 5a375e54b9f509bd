// The UI settings: cleaning, the texts, the JSON forms and the strict reading of ui.json.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "state/app_state.h"

namespace murlo {
namespace {

// The U+2026 ellipsis as its three UTF-8 bytes; its byte length is what gets cut off an ellipsis
// row before that row's ASCII check.
const std::string kEllipsis = "\u2026";

// Joins unit to itself the given number of times, and gives an empty string for zero; it builds
// inputs at and just past the caps, such as 61 'a' or 241 two-byte 'é'.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

// A repeated key would leave the set smaller than the table, so both counts being 18 shows the
// table has 18 rows and 18 distinct keys.
TEST(UiTexts, EighteenDistinctKeysWithAsciiWordingAndThreeEllipses) {
  ASSERT_EQ(UI_TEXTS.size(), 18u);
  std::set<std::string_view> keys;
  for (const UiText& row : UI_TEXTS)
    keys.insert(row.key);
  EXPECT_EQ(keys.size(), 18u);

  // Rows 1, 5 and 15 end with the single character U+2026; every other character is ASCII, so
  // the apostrophes are the plain one.
  for (std::size_t i = 0; i < UI_TEXTS.size(); ++i) {
    std::string text(UI_TEXTS[i].text);
    // Indices 0, 4 and 14 are rows 1, 5 and 15 of the comment above.
    const bool ellipsis_row = i == 0 || i == 4 || i == 14;
    EXPECT_EQ(text.ends_with(kEllipsis), ellipsis_row) << UI_TEXTS[i].key;
    // Once the ellipsis is cut off, every remaining byte must be below 0x80, so a curly apostrophe
    // or any other multi-byte character in a row fails here.
    if (ellipsis_row) text.resize(text.size() - kEllipsis.size());
    for (char c : text)
      EXPECT_LT(static_cast<unsigned char>(c), 0x80) << UI_TEXTS[i].key;
  }
  EXPECT_EQ(UI_TEXTS[0].key, "placeholder");
  EXPECT_EQ(UI_TEXTS[0].text, "Murl anything on your mind" + kEllipsis);
  EXPECT_EQ(UI_TEXTS[3].text, "{{count}} saved murls waiting to sync");
  EXPECT_EQ(UI_TEXTS[17].key, "retry");
}

// The match is exact: "Dark", "dark " and "" are all dropped to nullopt, and an absent theme stays
// absent.
TEST(SanitizeUi, ThemeSurvivesOnlyAsExactLightOrDark) {
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {"dark", "dark"},        {"light", "light"}, {"Dark", std::nullopt},
      {"dark ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Ui ui;
    ui.theme = c.in;
    // value_or gives the nullopt case a readable label in the failure message.
    EXPECT_EQ(sanitize_ui(ui).theme, c.out) << c.in.value_or("(absent)");
  }
}

// The cap counts bytes: "abcdefghijkl" is 12 and kept, "abcdefghijklm" is 13 and dropped, as is
// "zh-Hant-TW-x1". Underscore and the non-ASCII é are outside the allowed set. An empty locale is
// kept.
TEST(SanitizeUi, LocaleIsAtMostTwelveBytesOfLettersDigitsAndHyphens) {
  const struct {
    std::optional<std::string> in;
    bool kept;
  } cases[] = {
      {"en-GB", true},  {"", true},           {"abcdefghijkl", true},   {"abcdefghijklm", false},
      {"en_GB", false}, {"fr-\u00e9", false}, {"zh-Hant-TW-x1", false}, {"x-1", true},
  };
  for (const auto& c : cases) {
    Ui ui;
    ui.locale = c.in;
    EXPECT_EQ(sanitize_ui(ui).locale, c.kept ? c.in : std::nullopt) << *c.in;
  }
  // Sanitizing never creates a locale: an absent one stays absent instead of becoming "".
  EXPECT_EQ(sanitize_ui(Ui{}).locale, std::nullopt);
}

TEST(SanitizeUi, PhrasesAreTrimmedFilteredAndCappedInOrder) {
  Ui ui;
  // Trimming removes Unicode white space too: ideographic space, no-break space and paragraph
  // separator come off "ok". The cap counts characters, not bytes: 61 'a' is dropped while 60 'é',
  // which is 120 bytes, survives.
  ui.phrases = {"  hello  ",         "   ", repeat("a", 61), "world", "\u3000\u00a0ok\u2029",
                repeat("\u00e9", 60)};
  EXPECT_EQ(sanitize_ui(ui).phrases,
            (std::vector<std::string>{"hello", "world", "ok", repeat("\u00e9", 60)}));

  Ui many;
  // Forty non-blank phrases: only the first thirty are kept, in input order.
  for (int i = 0; i < 40; ++i)
    many.phrases.push_back("p" + std::to_string(i));
  const auto kept = sanitize_ui(many).phrases;
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front(), "p0");
  EXPECT_EQ(kept.back(), "p29");

  // Dropped phrases do not count towards the thirty.
  Ui mixed;
  // The even indices give 18 blanks and the odd ones 17 words. If blanks counted, the cap of
  // thirty would stop at index 29 and keep only 15 words (indices 1 to 29), so 17 shows only kept
  // phrases are counted.
  for (int i = 0; i < 35; ++i)
    mixed.phrases.push_back(i % 2 == 0 ? " " : "w" + std::to_string(i));
  EXPECT_EQ(sanitize_ui(mixed).phrases.size(), 17u);
}

TEST(SanitizeUi, StringsKeepKnownKeysUpTo240Characters) {
  Ui ui;
  // Keys must match a table key exactly, so "not_a_key" and "Tray_open" go. Values are not
  // trimmed. The 240 cap counts characters: 240 four-byte emoji, 960 bytes, are kept.
  ui.strings = {
      {"tray_new", ""},
      {"tray_quit", " Bye "},
      {"not_a_key", "x"},
      {"Tray_open", "x"},
      {"full", repeat("\u00e9", 240)},   // 480 bytes, 240 characters
      {"retry", repeat("\u00e9", 241)},  // one character too many
      {"opening", repeat("\U0001F600", 240)},
  };
  const Ui clean = sanitize_ui(ui);
  EXPECT_EQ(clean.strings, (std::unordered_map<std::string, std::string>{
                               {"tray_new", ""},
                               {"tray_quit", " Bye "},
                               {"full", repeat("\u00e9", 240)},
                               {"opening", repeat("\U0001F600", 240)},
                           }));
  // An empty override survives sanitizing, yet ui_text falls back to the table text for it.
  EXPECT_EQ(ui_text(clean, "tray_new"), "New murl");
  EXPECT_EQ(ui_text(clean, "tray_quit"), " Bye ");
}

// Sanitizing a Ui that is already clean returns an equal Ui, and the two booleans pass through
// unchanged.
TEST(SanitizeUi, BooleansPassAndACleanUiIsAFixedPoint) {
  Ui ui;
  ui.rtl = true;
  ui.signedIn = true;
  ui.theme = "light";
  ui.strings = {{"retry", "Again"}};
  ui.phrases = {"Nice"};
  EXPECT_EQ(sanitize_ui(ui), ui);
}

TEST(UiText, BlankOverridesFallBackAndUnknownKeysAreEmpty) {
  Ui ui;
  // Only white space (em space, tab, ideographic space) counts as blank and falls back; " Oops "
  // has other text, so it comes back untrimmed.
  ui.strings = {{"retry", "\u2003\t\u3000"}, {"failed", " Oops "}, {"custom", "kept"}};
  EXPECT_EQ(ui_text(ui, "retry"), "Try again");
  EXPECT_EQ(ui_text(ui, "failed"), " Oops ");
  // An override under a key of no table row is still answered (resolved_ui keeps it).
  EXPECT_EQ(ui_text(ui, "custom"), "kept");
  // A key with neither an override nor a table row gives an empty string.
  EXPECT_EQ(ui_text(ui, "nope"), "");
  EXPECT_EQ(ui_text(Ui{}, "listening"), "Murlo is listening" + kEllipsis);
}

TEST(ResolvedUi, FillsAllEighteenTextsAndKeepsTheRest) {
  // From a default Ui, resolved_ui fills exactly the 18 table texts.
  const Ui resolved = resolved_ui(Ui{});
  ASSERT_EQ(resolved.strings.size(), 18u);
  for (const UiText& row : UI_TEXTS)
    EXPECT_EQ(resolved.strings.at(std::string(row.key)), row.text);

  Ui ui;
  ui.theme = "dark";
  // A blank "full" is replaced by its table text, and the unknown "extra" is kept, hence 18 + 1 =
  // 19 entries. The theme passes through untouched.
  ui.strings = {{"retry", "Again"}, {"full", "  "}, {"extra", "x"}};
  const Ui filled = resolved_ui(ui);
  EXPECT_EQ(filled.theme, "dark");
  EXPECT_EQ(filled.strings.size(), 19u);
  EXPECT_EQ(filled.strings.at("retry"), "Again");
  EXPECT_EQ(filled.strings.at("full"), UI_TEXTS[2].text);
  EXPECT_EQ(filled.strings.at("extra"), "x");
}

TEST(UiEquality, ComparesMapsWithoutOrderAndListsWithOrder) {
  Ui a, b;
  a.strings = {{"retry", "1"}, {"full", "2"}};
  b.strings = {{"full", "2"}, {"retry", "1"}};
  EXPECT_EQ(a, b);
  a.phrases = {"x", "y"};
  b.phrases = {"y", "x"};
  EXPECT_NE(a, b);
  Ui empty_locale;
  empty_locale.locale = "";
  // An empty locale and an absent locale are different values.
  EXPECT_NE(empty_locale, Ui{});
}

// The text form writes the fields in declared order. The value form's dump lists the keys sorted.
TEST(UiJson, DefaultTextFormAndValueForm) {
  EXPECT_EQ(
      ui_to_json_text(Ui{}),
      R"({"theme":null,"rtl":false,"locale":null,"signedIn":false,"strings":{},"phrases":[]})");
  EXPECT_EQ(
      ui_to_json_value(Ui{}).dump(),
      R"({"locale":null,"phrases":[],"rtl":false,"signedIn":false,"strings":{},"theme":null})");
}

TEST(UiJson, TextFormKeepsDeclaredOrderAndEscapesTexts) {
  Ui ui;
  ui.theme = "dark";
  ui.rtl = true;
  ui.locale = "he";
  ui.signedIn = true;
  ui.strings = {{"retry", "say \"hi\"\\\n\u00e9"}};
  ui.phrases = {"a\tb", "\u2026"};
  EXPECT_EQ(ui_to_json_text(ui),
            "{\"theme\":\"dark\",\"rtl\":true,\"locale\":\"he\",\"signedIn\":true,"
            "\"strings\":{\"retry\":\"say \\\"hi\\\"\\\\\\n\u00e9\"},"
            "\"phrases\":[\"a\\tb\",\"\u2026\"]}");

  ui.strings = {{"retry", "r"}, {"full", "f"}, {"failed", "x"}};
  // The text form reads back to an equal Ui.
  auto back = read_ui_text(ui_to_json_text(ui));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, ui);
  // The value form sorts the keys inside strings too.
  EXPECT_EQ(ui_to_json_value(ui)["strings"].dump(), R"({"failed":"x","full":"f","retry":"r"})");
}

TEST(ReadUi, AcceptedForms) {
  const auto dark_rtl = [] {
    Ui ui;
    ui.theme = "dark";
    ui.rtl = true;
    return ui;
  }();
  const auto with_strings = [] {
    Ui ui;
    ui.strings = {{"retry", "second"}, {"anything", "x"}};
    return ui;
  }();
  // Arrays are positional in field order: theme, rtl, locale, signedIn, strings, phrases. Missing
  // positions keep their defaults. Unknown object keys are ignored whatever they hold, repeats
  // included, and null means absent for theme and locale. A repeated key inside strings keeps its
  // last value, and an unknown strings key is kept, because reading does not sanitize.
  const struct {
    const char* text;
    Ui expected;
  } cases[] = {
      {"[]", Ui{}},
      {"{}", Ui{}},
      {R"(["dark",true])", dark_rtl},
      {" \t\r\n[\"dark\" , true]\n\n", dark_rtl},
      {R"({"rtl":true,"theme":"dark","unknown":{"a":[1,2,{"b":null}],"a":3},"unknown":1})",
       dark_rtl},
      {R"({"theme":null,"locale":null})", Ui{}},
      {R"({"strings":{"retry":"first","retry":"second","anything":"x"}})", with_strings},
      {R"([null,false,null,false,{},[]])", Ui{}},
  };
  for (const auto& c : cases) {
    auto ui = read_ui_text(c.text);
    ASSERT_TRUE(ui) << c.text << ": " << ui.error().message;
    EXPECT_EQ(*ui, c.expected) << c.text;
  }
}

TEST(ReadUi, RefusedTexts) {
  // Strict reading refuses a byte-order mark, invalid UTF-8, a field given twice, more than six
  // array elements, text after the value, a root that is neither object nor array, null or a
  // string where a boolean belongs, other mistyped fields, trailing commas and comments.
  const std::string refused[] = {
      "",
      "\xEF\xBB\xBF{}",                      // byte-order mark
      "{\"locale\":\"\xC3\x28\"}",           // not UTF-8
      R"({"theme":"dark","theme":"dark"})",  // a field given twice
      R"({"strings":{"nope":null}})",        // strings values must be texts
      R"([null,false,null,false,{},[],1])",  // more than six values
      R"({} {})",                            // text after the value
      R"({}x)",
      R"("dark")",  // neither object nor array
      "null",
      "5",
      R"({"rtl":null})",
      R"({"signedIn":"true"})",
      R"({"theme":5})",
      R"({"phrases":"a"})",
      R"({"phrases":[1]})",
      R"({"strings":[]})",
      R"({"theme":"dark",})",
      "{\"theme\":\"dark\"} // comment",
  };
  for (const auto& text : refused)
    EXPECT_FALSE(read_ui_text(text)) << text;
}

TEST(ReadUi, ErrorsNameTheRecordForCommandArguments) {
  // read_ui_value takes an already parsed Json, so it cannot see repeated keys. A bad root is
  // reported against "struct Ui", a bad field against its expected type, and unknown fields with
  // any content are ignored.
  auto not_a_record = read_ui_value(Json(5));
  ASSERT_FALSE(not_a_record);
  EXPECT_EQ(not_a_record.error().message, "invalid type: integer `5`, expected struct Ui");

  auto bad_field = read_ui_value(Json::parse(R"({"theme":5})"));
  ASSERT_FALSE(bad_field);
  EXPECT_EQ(bad_field.error().message, "invalid type: integer `5`, expected a string");

  auto parsed = read_ui_value(Json::parse(R"({"theme":"dark","other":[1]})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->theme, "dark");
}

TEST(CurrentUi, PoisonedLockGivesTheDefaultAndIsReleased) {
  AppState state;
  state.ui.lock()->theme = "dark";
  // current_ui returns the Ui held under the lock while the lock is healthy.
  EXPECT_EQ(current_ui(state).theme, "dark");

  state.ui.poison_for_test();
  // Once the lock is poisoned, current_ui returns the default Ui instead of the stored one.
  EXPECT_EQ(current_ui(state), Ui{});
  // Another thread can take the lock at once: current_ui did not keep it.
  std::thread other([&] { EXPECT_TRUE(state.ui.lock().poisoned()); });
  other.join();
  // Reading the Ui leaves page_ready false.
  EXPECT_FALSE(state.page_ready.load());
}

}  // namespace
}  // namespace murlo
