// The confirmation toast on virtual time: its text, its phrases, its place and its timers.
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "toast/toast.h"

namespace murlo::testing {
namespace {

using namespace std::chrono_literals;

// The built-in phrases in the order the toast is expected to pick them; a phrase's position is the
// index that toast_at chooses and index_of reports.
constexpr std::array<std::string_view, 20> kPhrases = {
    "Got it, boss.",
    "I'll keep it for you.",
    "Safe with me.",
    "Tucked under my wing.",
    "Noted. Carry on.",
    "Consider it remembered.",
    "One less thing in your head.",
    "Leave it with me.",
    "Caught it.",
    "Filed. You may forget it now.",
    "Mine now. I'll sort it.",
    "Heard you the first time.",
    "On it. Back to work, you.",
    "Stashed in the nest.",
    "Your brain can let go.",
    "Sorted before you blink.",
    "Got it. Don't mention it.",
    "Added to the pile. A tidy pile.",
    "Yours truly has it.",
    "Done. That was easy.",
};
// Expected when the page is not ready or the user is signed out and no toast_saved string is set.
constexpr std::string_view kSaved = "Saved. I'll send it when you're back online.";

class ToastTest : public CaptureTest {
 protected:
  // Each test begins after set-up has run, so the toast and bar windows already exist.
  ToastTest() { start(); }

  // Matching events sent to the toast page, in recorded order; "toast" marks a show and
  // "toast_out" the start of the fade.
  std::vector<PageEventRecord> toast_events(std::string_view name) {
    std::vector<PageEventRecord> found;
    for (const PageEventRecord& record : shell.page_events("toast"))
      if (record.event == name) found.push_back(record);
    return found;
  }
  // A null Json when nothing was shown or the latest show carried no payload.
  Json last_payload() {
    auto shown = toast_events("toast");
    if (shown.empty() || !shown.back().payload) return Json();
    return Json::parse(*shown.back().payload);
  }
  // An empty string when the payload has no "text" key.
  std::string toast_text() {
    show_toast(*app, ToastPlacement::AtBar);
    return last_payload().value("text", "");
  }
  // A toast shown when the wall clock's sub-second part is `micros` microseconds.
  std::string toast_at(std::int64_t micros) {
    // Microseconds become nanoseconds here: 5 adds 5000 ns to the shell's start time.
    shell.set_wall_clock_ns(HeadlessShell::kStartWallNs + micros * 1000);
    return toast_text();
  }
  // An empty `phrases` means the built-in kPhrases are used.
  void ready_and_signed_in(std::vector<std::string> phrases = {}) {
    app->state->page_ready = true;
    auto ui = app->state->ui.lock();
    ui->signedIn = true;
    ui->phrases = std::move(phrases);
  }
  // kPhrases.size() for any text that is not a built-in phrase, which the callers treat as a
  // failure.
  static std::size_t index_of(const std::string& phrase) {
    for (std::size_t i = 0; i < kPhrases.size(); ++i)
      if (kPhrases[i] == phrase) return i;
    return kPhrases.size();
  }
};

// Timeline: shows at 0 and 1000 ms. The second show's fade comes at 2500 ms and its hide at 2700
// ms. No timer of the first show ever fires, so there is one fade and one hide in all.
TEST_F(ToastTest, ANewerToastTakesOverTheWindowAndItsTimers) {
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_TRUE(shell.visible("toast"));
  // Showing the toast never takes focus.
  EXPECT_NE(shell.focused_window(), "toast");
  shell.advance(1000ms);
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(toast_events("toast").size(), 2u);

  shell.advance(500ms);  // the first toast's hold ends: it is no longer its window
  EXPECT_TRUE(toast_events("toast_out").empty());
  shell.advance(999ms);
  EXPECT_TRUE(toast_events("toast_out").empty());
  shell.advance(1ms);  // 2.5 s after the first show
  EXPECT_EQ(toast_events("toast_out").size(), 1u);
  EXPECT_FALSE(toast_events("toast_out")[0].payload.has_value());
  EXPECT_TRUE(shell.visible("toast"));
  shell.advance(199ms);
  EXPECT_TRUE(shell.visible("toast"));
  shell.advance(1ms);  // 2.7 s
  EXPECT_FALSE(shell.visible("toast"));
  shell.advance(10s);
  EXPECT_EQ(toast_events("toast_out").size(), 1u);
  // Only hides of the toast window are counted.
  std::size_t hides = 0;
  for (const ShellRecord& record : shell.records_of("hide_window"))
    hides += record.target == "toast" ? 1 : 0;
  EXPECT_EQ(hides, 1u);
}

// Shows at 0 and 1600 ms. The first show's 1700 ms hide is skipped, and the second fades at 3100
// ms and hides at 3300 ms.
TEST_F(ToastTest, AToastShownWhileThePreviousFadesIsNotTakenDownByIt) {
  show_toast(*app, ToastPlacement::AtBar);
  shell.advance(1600ms);  // the first toast is fading out
  ASSERT_EQ(toast_events("toast_out").size(), 1u);
  show_toast(*app, ToastPlacement::AtBar);
  shell.advance(100ms);  // the first toast's end: the window is the second toast's now
  EXPECT_TRUE(shell.visible("toast"));
  shell.advance(1399ms);
  EXPECT_TRUE(shell.visible("toast"));
  EXPECT_EQ(toast_events("toast_out").size(), 1u);
  shell.advance(1ms);  // 1.5 s after the second show
  EXPECT_EQ(toast_events("toast_out").size(), 2u);
  shell.advance(200ms);
  EXPECT_FALSE(shell.visible("toast"));
}

TEST_F(ToastTest, ASingleToastFadesAtOnePointFiveSecondsAndGoesAtOnePointSeven) {
  show_toast(*app, ToastPlacement::AtBar);
  shell.advance(1499ms);
  EXPECT_TRUE(toast_events("toast_out").empty());
  shell.advance(1ms);
  EXPECT_EQ(toast_events("toast_out").size(), 1u);
  shell.advance(199ms);
  EXPECT_TRUE(shell.visible("toast"));
  shell.advance(1ms);
  EXPECT_FALSE(shell.visible("toast"));
  // The window is hidden and kept for the next toast.
  EXPECT_TRUE(shell.window_exists("toast")) << "hidden, never destroyed";
}

// The saved text is used unless the page is ready and the user is signed in. A custom toast_saved
// string replaces it even then.
TEST_F(ToastTest, NotReadyOrSignedOutSaysSavedOrTheUsersText) {
  EXPECT_EQ(toast_text(), kSaved);
  app->state->ui.lock()->signedIn = true;
  EXPECT_EQ(toast_text(), kSaved) << "signed in, but the web application is not ready";
  app->state->ui.lock()->signedIn = false;
  app->state->page_ready = true;
  EXPECT_EQ(toast_text(), kSaved) << "ready, but signed out";

  app->state->ui.lock()->strings["toast_saved"] = "Kept for later.";
  EXPECT_EQ(toast_text(), "Kept for later.");
  // A space and an ideographic space (U+3000) count as blank.
  app->state->ui.lock()->strings["toast_saved"] = " \u3000 ";
  EXPECT_EQ(toast_text(), kSaved) << "a blank text falls back to the default";
}

// Keys come out in alphabetical order; morph follows the placement asked for: true at the bar,
// false under the cursor.
TEST_F(ToastTest, ThePayloadCarriesTheSettingsWithItsKeysSorted) {
  {
    auto ui = app->state->ui.lock();
    ui->theme = "dark";
    ui->rtl = true;
  }
  ready_and_signed_in({"Only one"});
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(toast_events("toast").back().payload,
            R"({"morph":true,"rtl":true,"text":"Only one","theme":"dark"})");

  app->state->ui.poison_for_test();  // the default settings: not signed in, no theme
  show_toast(*app, ToastPlacement::UnderCursor);
  EXPECT_EQ(toast_events("toast").back().payload,
            R"({"morph":false,"rtl":false,"text":")" + std::string(kSaved) + R"(","theme":null})");
}

TEST_F(ToastTest, TheBuiltInPhrasesInOrderNeverTheSameTwiceInARow) {
  ready_and_signed_in();
  // The loop's first pick, 0, then cannot be a repeat.
  toast_at(5);  // whatever came before, the last index is now 5 or 6
  for (std::size_t k = 0; k < kPhrases.size(); ++k)
    EXPECT_EQ(toast_at(static_cast<std::int64_t>(k)), kPhrases[k]) << k;
  // The index is the clock's microseconds modulo 20, moved on by one when it repeats.
  EXPECT_EQ(toast_at(999'999), kPhrases[0]) << "19 was last";
  // 999999 % 20 is 19 again, but 0 was last, so 19 stands.
  EXPECT_EQ(toast_at(999'999), kPhrases[19]);
  // 19 % 20 is 19, which repeats 19, and 19 + 1 = 20 wraps to 0.
  EXPECT_EQ(toast_at(19), kPhrases[0]) << "past the end wraps to the first";
  // 40 % 20 is 0, the last index, so it moves on to 1.
  EXPECT_EQ(toast_at(40), kPhrases[1]);

  // Asking for 7 every third round forces the repeat path often; the other rounds spread over the
  // microsecond range.
  std::string previous = toast_at(7);
  for (int i = 0; i < 200; ++i) {
    const std::string text = toast_at(i % 3 == 0 ? 7 : (i * 7919) % 1'000'000);
    ASSERT_LT(index_of(text), kPhrases.size()) << text;
    ASSERT_NE(text, previous) << i;
    previous = text;
  }
}

TEST_F(ToastTest, AClockBefore1970PicksTheFirstPhrase) {
  ready_and_signed_in();
  toast_at(5);
  // This is 1.5 ms before the epoch. The first pick is index 0, and the next repeats 0, so it
  // moves on to 1.
  shell.set_wall_clock_ns(-1'500'000);
  EXPECT_EQ(toast_text(), kPhrases[0]);
  EXPECT_EQ(toast_text(), kPhrases[1]);
}

// One phrase is shown again and again; two phrases alternate; with three, the index is micros % 3.
TEST_F(ToastTest, OneTwoAndManyPhrasesFromTheWebApplication) {
  ready_and_signed_in({"Only one"});
  for (std::int64_t micros : {0, 1, 999'999, 1})
    EXPECT_EQ(toast_at(micros), "Only one");

  ready_and_signed_in({"First", "Second"});
  std::string previous = toast_at(0);
  for (std::int64_t micros : {0, 0, 1, 2, 3, 4, 999'998, 1}) {
    const std::string text = toast_at(micros);
    EXPECT_TRUE(text == "First" || text == "Second") << text;
    EXPECT_NE(text, previous) << micros;
    previous = text;
  }

  ready_and_signed_in({"a", "b", "c"});
  // The two-phrase loop left the last index at 0 or 1, so 0 gives "a", or "b" when 0 repeats.
  const std::string first = toast_at(0);
  EXPECT_TRUE(first == "a" || first == "b");
  // 2 % 3 is 2, which is not the last index, so the text is "c".
  EXPECT_EQ(toast_at(2), "c");
  EXPECT_EQ(toast_at(2), "a") << "2 + 1 is the end of the list";
  // 5 % 3 is 2, and the last index is 0, so the text is "c".
  EXPECT_EQ(toast_at(5), "c");
}

TEST_F(ToastTest, TheLastIndexOutlivesAChangeOfTheList) {
  ready_and_signed_in();
  toast_at(0);
  // The last index is kept as a number, not as a text, so it stays 19 when the list changes.
  EXPECT_EQ(toast_at(19), kPhrases[19]);
  ready_and_signed_in({"First", "Second"});
  // 19 % 2 is 1, which differs from 19, so the pick is "Second".
  EXPECT_EQ(toast_at(19), "Second") << "19 is past this list's end, so it never matches";
  ready_and_signed_in();
  EXPECT_EQ(toast_at(1), kPhrases[2]) << "the two-phrase list left 1 as the last index";
}

TEST_F(ToastTest, AtTheBarsCornerOrCentredUnderTheCursor) {
  show_bar(*app);
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(shell.position("toast").x, shell.position("bar").x);
  EXPECT_EQ(shell.position("toast").y, shell.position("bar").y);

  // A negative x, as on a monitor left of the primary one, is copied as it is.
  ASSERT_TRUE(shell.set_window_position("bar", {-300, 41}));
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(shell.position("toast").x, -300);
  EXPECT_EQ(shell.position("toast").y, 41);
  EXPECT_EQ(last_payload()["morph"], true);

  show_toast(*app, ToastPlacement::UnderCursor);
  // The cursor at x 2000 is on the right monitor. 720 times its scale 2.0 is 1440 pixels, centred
  // in 2560: 1920 + 560 = 2480.
  EXPECT_EQ(shell.position("toast").x, 1920 + (2560 - 720 * 2) / 2);
  EXPECT_EQ(shell.position("toast").y, 317);  // 0.22 * 1440 = 316.8
  EXPECT_EQ(last_payload()["morph"], false);
}

// If the bar's corner cannot be read, the toast takes the under-cursor spot but keeps morph true,
// because the bar placement was asked for.
TEST_F(ToastTest, WithoutTheBarsCornerTheToastGoesUnderTheCursorStillMorphing) {
  // The corner read fails once, for the bar only.
  shell.inject_failure(HeadlessOp::WindowCornerPosition, "cannot read", "bar", 1);
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(shell.position("toast").x, 2480);
  EXPECT_EQ(shell.position("toast").y, 317);
  EXPECT_EQ(last_payload()["morph"], true);

  ASSERT_TRUE(shell.request_close("bar"));
  shell.set_cursor(std::nullopt);  // unreadable: the primary monitor
  show_toast(*app, ToastPlacement::AtBar);
  // The primary monitor has scale 1.0: (1920 − 720) / 2 = 600, and 0.22 × 1080 = 237.6 rounds to
  // 238.
  EXPECT_EQ(shell.position("toast").x, (1920 - 720) / 2);
  EXPECT_EQ(shell.position("toast").y, 238);  // 237.6
  EXPECT_EQ(last_payload()["morph"], true);

  shell.set_cursor(PhysicalPoint{-5000, -5000});  // on no monitor: the primary one
  ASSERT_TRUE(shell.set_window_position("toast", {1, 2}));
  show_toast(*app, ToastPlacement::AtBar);
  // The toast is moved from x 1 back to 600, the primary monitor's centre.
  EXPECT_EQ(shell.position("toast").x, 600);

  shell.set_monitors({kPrimary, kRight}, std::nullopt);  // no primary monitor either: not moved
  ASSERT_TRUE(shell.set_window_position("toast", {1, 2}));
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(shell.position("toast").x, 1);
  EXPECT_EQ(shell.position("toast").y, 2);
  // The toast is still shown, only unmoved.
  EXPECT_TRUE(shell.visible("toast"));
}

// With the toast window closed, neither show_toast nor its timer 2 s later touches any window or
// sends an event.
TEST_F(ToastTest, WithoutAToastWindowNothingIsShownAndTheTimerFindsNothing) {
  ASSERT_TRUE(shell.request_close("toast"));
  show_toast(*app, ToastPlacement::AtBar);
  shell.advance(2s);
  EXPECT_TRUE(shell.page_events("toast").empty());
  for (std::string_view op : {"show_window", "hide_window", "set_window_position"})
    for (const ShellRecord& record : shell.records_of(op))
      EXPECT_NE(record.target, "toast") << op;
}

// Failed moves and failed page events still let the toast show and hide on schedule.
TEST_F(ToastTest, FailuresOfTheWindowStepsAreIgnored) {
  shell.inject_failure(HeadlessOp::SetWindowPosition, "no", "toast");
  shell.inject_failure(HeadlessOp::SendPageEvent, "no", "toast");
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_TRUE(shell.visible("toast"));
  shell.advance(1700ms);
  EXPECT_FALSE(shell.visible("toast"));
}

// Without a timer thread, the show event is still sent, but the window ends hidden because no
// timer could hide it later.
TEST_F(ToastTest, WithoutATimerThreadTheToastDoesNotLinger) {
  shell.inject_failure(HeadlessOp::StartThread, "no threads left");
  show_toast(*app, ToastPlacement::AtBar);
  EXPECT_EQ(toast_events("toast").size(), 1u);
  EXPECT_FALSE(shell.visible("toast"));
}

}  // namespace
}  // namespace murlo::testing
