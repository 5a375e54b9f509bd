// Delivery of the outbox into the web application, on virtual time.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "outbox/delivery.h"
#include "outbox/outbox.h"
#include "support/base64.h"

namespace murlo::testing {
namespace {

using namespace std::chrono_literals;

// Builds the exact script the tests expect in the main page. It calls dispatch only when
// window.__murloDesktop exists, passing the event name and the JSON payload, and tests compare
// whole strings against it.
std::string bridge(std::string_view event, std::string_view payload) {
  return "window.__murloDesktop && window.__murloDesktop.dispatch('" + std::string(event) + "', " +
         std::string(payload) + ");";
}

// Loads the app state, then opens a visible main window and a hidden bar window. Offers are
// scripts run in "main", and a text given back goes to "bar".
class DeliveryTest : public AppTest {
 protected:
  DeliveryTest() {
    app->state = load_app_state(*app);
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    EXPECT_TRUE(shell.create_window(main));
    WindowSpec bar;
    bar.label = "bar";
    bar.page = "bar.html";
    bar.visible = false;
    EXPECT_TRUE(shell.create_window(bar));
  }

  // Holds the outbox lock only for the push, and the guard is dropped on return, so later helpers
  // can lock again. value() assumes the push succeeded.
  std::string push(std::string text) {
    auto outbox = app->state->outbox.lock();
    return push_murl(*app, *outbox, "text", std::move(text), std::nullopt, std::nullopt)->value();
  }

  std::string push_file(std::string kind, std::optional<std::string> file,
                        std::optional<std::string> mime) {
    auto outbox = app->state->outbox.lock();
    return push_murl(*app, *outbox, std::move(kind), "", std::move(file), std::move(mime))->value();
  }

  // Attachments are written under data_folder()/outbox-files, the folder a murl's file name is
  // looked up in.
  void write_attachment(const std::string& name, const std::string& bytes) {
    auto folder = data_folder() / "outbox-files";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(shell.store_file(folder / name, bytes));
  }

  std::vector<std::string> scripts() { return shell.scripts("main"); }

  // Copies the front murl out under the lock. Callers use it only while a murl is queued.
  Murl head() {
    auto outbox = app->state->outbox.lock();
    return outbox->items.front();
  }
  std::size_t queued() {
    auto outbox = app->state->outbox.lock();
    return outbox->items.size();
  }

  // Sets readiness directly without web_ready, so nothing is offered until the next flush.
  void ready() { app->state->page_ready = true; }

  // Feeds an answer in the shape the page sends, with an id, an ok flag and an optional reason.
  void answer(const std::string& id, bool ok, std::optional<std::string> reason = std::nullopt) {
    apply_capture_result(*app, CaptureResult{id, ok, std::move(reason)});
  }
};

// Zero and one tries both wait 5 s. After that the wait is 5·2^(tries−1), so 4 tries give 40 s. It
// is capped at 300 from 7 tries on, where 5·64 would be 320. Even 0xFFFFFFFF tries stay at the
// cap.
TEST_F(DeliveryTest, RetryDelayDoublesFromFiveSecondsUpToFiveMinutes) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 5},  {1, 5},   {2, 10},  {3, 20},   {4, 40},
      {5, 80}, {6, 160}, {7, 300}, {17, 300}, {0xFFFFFFFF, 300}};
  for (auto [tries, seconds] : cases)
    EXPECT_EQ(retry_delay(tries), seconds) << tries;
}

TEST_F(DeliveryTest, NothingIsOfferedUntilTheWebApplicationIsReady) {
  const std::string id = push("hello");
  flush_outbox_head(*app);
  EXPECT_TRUE(scripts().empty());

  ready();
  flush_outbox_head(*app);
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0], bridge("capture_text", R"({"id":")" + id + R"(","text":"hello"})"));
  EXPECT_TRUE(head().last_sent.has_value());
}

// With main closed, the murl is not marked as sent, so it is not waiting on an answer that no page
// can give.
TEST_F(DeliveryTest, WithoutTheMainWindowNothingIsOfferedOrMarked) {
  push("hello");
  ready();
  EXPECT_TRUE(shell.request_close("main"));  // no handler intercepts it here
  flush_outbox_head(*app);
  EXPECT_FALSE(head().last_sent.has_value());
  EXPECT_TRUE(scripts().empty());
}

// At 44.9 s nothing changes. At exactly 45 s the unanswered offer counts as a try and its sent
// mark is cleared. The next offer then waits retry_delay(1) = 5 s, so 4999 ms is too early and 1
// ms more is enough.
TEST_F(DeliveryTest, AnOfferWaitsFortyFiveSecondsForItsAnswer) {
  push("hello");
  ready();
  flush_outbox_head(*app);
  ASSERT_EQ(scripts().size(), 1u);

  shell.advance(44900ms);
  flush_outbox_head(*app);
  EXPECT_EQ(head().tries, 0u);
  EXPECT_TRUE(head().last_sent.has_value());

  shell.advance(100ms);  // exactly 45 s
  flush_outbox_head(*app);
  EXPECT_EQ(head().tries, 1u);
  EXPECT_FALSE(head().last_sent.has_value());
  EXPECT_EQ(scripts().size(), 1u) << "a timed-out murl waits for its retry time first";

  shell.advance(4999ms);
  flush_outbox_head(*app);
  EXPECT_EQ(scripts().size(), 1u);
  shell.advance(1ms);
  flush_outbox_head(*app);
  EXPECT_EQ(scripts().size(), 2u);
}

// Runs the real ticker for 3000 s of virtual time. Each gap between offers is the 45 s answer
// timeout plus the back-off for the try count: 5, 10, 20 and so on up to 300. Nine offers give the
// eight gaps checked.
TEST_F(DeliveryTest, AnUnansweredMurlIsOfferedAgainOnTheBackOffTimetable) {
  push("never answered");
  ready();
  ASSERT_TRUE(shell.start_thread([this] { run_delivery_ticker(*app); }));
  shell.advance(3000s);

  std::vector<std::int64_t> offers;
  for (const ShellRecord& record : shell.records()) {
    if (record.op == "script" || record.op == "run_script_in_page") {
      offers.push_back(std::chrono::duration_cast<std::chrono::seconds>(record.at).count());
    }
  }
  ASSERT_GE(offers.size(), 9u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < offers.size(); ++i)
    gaps.push_back(offers[i] - offers[i - 1]);
  const std::vector<std::int64_t> expected = {45 + 5,  45 + 10,  45 + 20,  45 + 40,
                                              45 + 80, 45 + 160, 45 + 300, 45 + 300};
  EXPECT_EQ(std::vector<std::int64_t>(gaps.begin(), gaps.begin() + expected.size()), expected);
  EXPECT_EQ(queued(), 1u) << "timeouts never remove a murl";
  EXPECT_EQ(head().refusals, 0u);
}

TEST_F(DeliveryTest, VerdictsOfTheWebApplication) {
  struct Case {
    bool ok;
    std::optional<std::string> reason;
    bool removed;
    bool held;
    std::uint32_t refusals;
    std::uint32_t tries;
  };
  // Any ok answer removes the murl, whatever its reason, and a refusal with "empty" also removes
  // it. "offline", matched exactly, counts a try without a refusal, so "Offline" counts both.
  // "signed_out" holds the murl without a try. Any other reason, or none, counts a try and a
  // refusal.
  const std::vector<Case> cases = {
      {true, std::nullopt, true, false, 0, 0},   {true, "offline", true, false, 0, 0},
      {false, "empty", true, false, 0, 0},       {false, "offline", false, false, 0, 1},
      {false, "Offline", false, false, 1, 1},    {false, "signed_out", false, true, 0, 0},
      {false, std::nullopt, false, false, 1, 1}, {false, "too long", false, false, 1, 1},
  };
  for (const Case& c : cases) {
    {
      auto outbox = app->state->outbox.lock();
      outbox->items.clear();
    }
    const std::string id = push("x");
    ready();
    flush_outbox_head(*app);
    answer(id, c.ok, c.reason);
    const std::string label = c.reason.value_or("(none)") + (c.ok ? " ok" : " refused");
    if (c.removed) {
      EXPECT_EQ(queued(), 0u) << label;
      continue;
    }
    ASSERT_EQ(queued(), 1u) << label;
    Murl murl = head();
    EXPECT_FALSE(murl.last_sent.has_value()) << label;
    EXPECT_EQ(murl.held, c.held) << label;
    EXPECT_EQ(murl.refusals, c.refusals) << label;
    EXPECT_EQ(murl.tries, c.tries) << label;
    // A retry time is set exactly when at least one try has been counted.
    EXPECT_EQ(murl.next_retry.has_value(), c.tries > 0) << label;
  }
}

// An answer that keeps the murl is in outbox.json at once (a restart must not forget a refusal
// or a hold), and each further try waits longer before the next offer: 5 s, doubling up to
// 300 s, to the second.
TEST_F(DeliveryTest, AnswersThatKeepTheMurlAreSavedAndWaitLongerEachTime) {
  struct Case {
    std::string reason;
    int answers;
  };
  // Eight offline answers reach the 300 s cap, since 5<<7 = 640. "signed_out" is answered once
  // because it holds the murl instead of retrying.
  const std::vector<Case> cases = {{"offline", 8}, {"too long", 4}, {"signed_out", 1}};
  ready();
  for (const Case& c : cases) {
    {
      auto outbox = app->state->outbox.lock();
      outbox->items.clear();
    }
    const std::string id = push("x");
    flush_outbox_head(*app);
    for (int k = 1; k <= c.answers; ++k) {
      const std::string label = c.reason + " #" + std::to_string(k);
      answer(id, false, c.reason);
      // Re-reads outbox.json after every answer to show the kept state was saved before the answer
      // returned.
      std::ifstream in(data_folder() / "outbox.json");
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      auto stored = read_outbox_text(text);
      ASSERT_TRUE(stored && stored->size() == 1u) << label << ": " << text;
      const Murl kept = head();
      EXPECT_EQ((*stored)[0].tries, kept.tries) << label;
      EXPECT_EQ((*stored)[0].refusals, kept.refusals) << label;
      EXPECT_EQ((*stored)[0].held, kept.held) << label;
      EXPECT_TRUE(kept.tries > 0 || kept.held) << label;

      const std::size_t offers = scripts().size();
      if (kept.held) {
        shell.advance(600s);
        flush_outbox_head(*app);
        EXPECT_EQ(scripts().size(), offers) << label << ": a held murl waits for a release";
        continue;
      }
      // Waits 5<<(k−1) seconds, capped at 300: k=1 gives 5 and k=7 gives 320, which becomes 300.
      // One second before that there is no offer, and at the wait itself there is one.
      const auto wait = std::chrono::seconds(std::min<std::int64_t>(5LL << (k - 1), 300));
      shell.advance(wait - 1s);
      flush_outbox_head(*app);
      EXPECT_EQ(scripts().size(), offers)
          << label << ": offered again before " << wait.count() << " s";
      shell.advance(1s);
      flush_outbox_head(*app);
      EXPECT_EQ(scripts().size(), offers + 1)
          << label << ": not offered after " << wait.count() << " s";
    }
  }
}

// An answer whose save fails still applies in memory (the murl is neither lost nor dropped
// back to what the file holds), says so once on standard error, and the next save writes it.
TEST_F(DeliveryTest, AnAnswerWhoseSaveFailsAppliesInMemoryAndTheNextSaveWritesIt) {
  ready();
  const std::string first = push("first");
  const std::string second = push("second");
  flush_outbox_head(*app);
  const std::string outbox_json = (data_folder() / "outbox.json").string();
  auto on_disk = [&] {
    std::ifstream in(outbox_json);
    return read_outbox_text(std::string(std::istreambuf_iterator<char>(in), {})).value();
  };

  // Fails the next single save of outbox.json. In memory the murl shows 1 try, while the file
  // still holds 0.
  shell.inject_failure(HeadlessOp::StoreFile, "No space left on device", outbox_json, 1);
  answer(first, false, "offline");
  EXPECT_EQ(head().tries, 1u);
  EXPECT_EQ(on_disk()[0].tries, 0u);
  shell.inject_failure(HeadlessOp::StoreFile, "No space left on device", outbox_json, 1);
  // The accepted murl leaves memory, but the failed save keeps both murls in the file. Each failed
  // save adds one line to standard error.
  answer(first, true);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(head().id, second);
  EXPECT_EQ(on_disk().size(), 2u) << "the old file stays whole: offered again at worst";
  const auto lines = shell.stderr_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[murlo] the outbox was not saved, it is tried again at the next change: No space "
            "left on device");

  // This push's save succeeds and writes the whole current queue, including the earlier changes.
  const std::string third = push("third");
  const auto saved = on_disk();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].id, second);
  EXPECT_EQ(saved[1].id, third);
}

TEST_F(DeliveryTest, AHeldHeadBlocksTheQueueUntilReleased) {
  const std::string first = push("first");
  const std::string second = push("second");
  ready();
  flush_outbox_head(*app);
  // A "signed_out" answer holds the head, and the later murl behind it is not offered even after
  // 600 s.
  answer(first, false, "signed_out");
  shell.advance(600s);
  flush_outbox_head(*app);
  EXPECT_EQ(scripts().size(), 1u);

  // Releasing re-offers the held head at once, and accepting it offers the next murl at once.
  release_outbox(*app);
  ASSERT_EQ(scripts().size(), 2u);
  EXPECT_NE(scripts()[1].find(first), std::string::npos);
  answer(first, true);
  ASSERT_EQ(scripts().size(), 3u);
  EXPECT_NE(scripts()[2].find(second), std::string::npos);
}

TEST_F(DeliveryTest, ReleasingResetsTriesButNotRefusals) {
  const std::string id = push("stubborn");
  ready();
  // Each release resets tries and offers the murl again, but refusals keep counting. The fifth
  // refusal removes it.
  for (int i = 0; i < 4; ++i) {
    release_outbox(*app);
    answer(id, false, "nope");
  }
  EXPECT_EQ(head().refusals, 4u);
  release_outbox(*app);
  EXPECT_EQ(head().tries, 0u);
  answer(id, false, "nope");
  EXPECT_EQ(queued(), 0u);
}

// After its fifth refusal a text murl is removed and handed to the bar as a "returned" event with
// reason "failed". The bar is then shown, while the next murl waits for a tick.
TEST_F(DeliveryTest, TheFifthRefusalGivesATextBackToTheBar) {
  const std::string id = push("my words");
  push("next");
  ready();
  for (int i = 0; i < 5; ++i) {
    release_outbox(*app);
    answer(id, false);
  }
  EXPECT_EQ(queued(), 1u);
  auto events = shell.page_events("bar");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "shown");
  bool returned = false;
  for (const auto& event : events) {
    if (event.event == "returned") {
      returned = true;
      EXPECT_EQ(event.payload, R"({"reason":"failed","text":"my words"})");
    }
  }
  EXPECT_TRUE(returned);
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(scripts().back().find("next"), std::string::npos)
      << "the next murl waits for the next tick";
}

// After its fifth refusal a voice murl is removed and its attachment deleted. The next murl is
// offered at once, and no text goes to the bar.
TEST_F(DeliveryTest, TheFifthRefusalOfARecordingOffersTheNextAtOnce) {
  write_attachment("1-1.bin", "RIFF");
  const std::string voice = push_file("voice", "1-1.bin", "audio/webm");
  const std::string next = push("next");
  ready();
  for (int i = 0; i < 5; ++i) {
    release_outbox(*app);
    answer(voice, false);
  }
  EXPECT_EQ(queued(), 1u);
  EXPECT_NE(scripts().back().find(next), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "outbox-files" / "1-1.bin"));
  for (const auto& event : shell.page_events("bar"))
    EXPECT_NE(event.event, "returned");
}

// Answers apply by id anywhere in the queue, and an id that was never queued changes nothing.
TEST_F(DeliveryTest, AnAnswerForAMurlBehindTheHeadStillApplies) {
  push("head");
  const std::string second = push("second");
  ready();
  flush_outbox_head(*app);
  answer(second, true);
  EXPECT_EQ(queued(), 1u);
  answer("d0-99", true);  // never queued
  EXPECT_EQ(queued(), 1u);
}

TEST_F(DeliveryTest, AttachmentsGoAsDataUrlsByKind) {
  // The bytes include a NUL, so the length 4 is given explicitly.
  const std::string bytes = std::string("\x00\x01\xfe\xff", 4) + "voice";
  const std::string encoded = base64::encode(bytes);
  struct Case {
    std::string kind;
    std::optional<std::string> mime;
    std::string event;
    std::string media_type;
  };
  // The event follows the kind. The media type keeps what comes before ';', and an uppercase or
  // absent mime becomes application/octet-stream.
  const std::vector<Case> cases = {
      {"voice", "audio/webm;codecs=opus", "capture_voice", "audio/webm"},
      {"voice", "AUDIO/WEBM", "capture_voice", "application/octet-stream"},
      {"photo", "image/png", "capture_image", "image/png"},
      {"photo", std::nullopt, "capture_image", "application/octet-stream"},
  };
  ready();
  for (const Case& c : cases) {
    write_attachment("a.bin", bytes);  // accepting a murl deletes its attachment
    const std::string id = push_file(c.kind, "a.bin", c.mime);
    flush_outbox_head(*app);
    EXPECT_EQ(scripts().back(), bridge(c.event, R"({"dataUrl":"data:)" + c.media_type + ";base64," +
                                                    encoded + R"(","id":")" + id + R"("})"));
    answer(id, true);
  }
}

// Names that are absent, empty, missing on disk, contain "..", or are absolute make the murl drop
// at flush without an offer, leaving only "after". secret.bin, outside the folder, is left in
// place.
TEST_F(DeliveryTest, UnusableAttachmentsAreDroppedWithoutTouchingFiles) {
  // A file outside outbox-files that a hostile name could reach.
  std::filesystem::create_directories(data_folder());
  ASSERT_TRUE(shell.store_file(data_folder() / "secret.bin", "secret"));
  const std::vector<std::optional<std::string>> names = {
      std::nullopt,    "",         "missing.bin", "..\\secret.bin",
      "../secret.bin", "a..b.bin", "/etc/passwd"};
  ready();
  for (const auto& name : names) {
    push_file("voice", name, "audio/webm");
    push("after");
    flush_outbox_head(*app);
    EXPECT_EQ(queued(), 1u) << name.value_or("(none)");
    EXPECT_TRUE(scripts().empty()) << name.value_or("(none)");
    auto outbox = app->state->outbox.lock();
    outbox->items.clear();
  }
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "secret.bin"));
}

TEST_F(DeliveryTest, APageLoadClearsTheInFlightMarkAndReadinessOffersItAgain) {
  push("in flight");
  ready();
  flush_outbox_head(*app);
  ASSERT_TRUE(head().last_sent.has_value());
  // Starting a page load clears readiness and the sent mark without counting a try. web_ready then
  // offers the murl again at once.
  on_main_page_load(*app, *Url::parse(kWebPage), PageLoadEvent::Started);
  EXPECT_FALSE(app->state->page_ready);
  EXPECT_FALSE(head().last_sent.has_value());
  EXPECT_EQ(head().tries, 0u);
  web_ready(*app);
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(DeliveryTest, TheBridgeScriptEscapesOnlyWhatJsonRequires) {
  const std::string text = "she said \"hi\" \\ \n\t\x01 \xe2\x80\xa8 caf\xc3\xa9 \xf0\x9f\x90\xa6";
  const std::string id = push(text);
  ready();
  flush_outbox_head(*app);
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0],
            bridge("capture_text", R"({"id":")" + id +
                                       "\",\"text\":\"she said \\\"hi\\\" \\\\ \\n\\t\\u0001 "
                                       "\xe2\x80\xa8 caf\xc3\xa9 \xf0\x9f\x90\xa6\"}"));
}

// With the outbox lock poisoned, flush, release and answer all return without offering anything.
TEST_F(DeliveryTest, APoisonedOutboxLockStopsDeliveryButNotTheCommand) {
  push("x");
  ready();
  app->state->outbox.poison_for_test();
  flush_outbox_head(*app);
  release_outbox(*app);
  answer("whatever", true);
  EXPECT_TRUE(scripts().empty());
}

}  // namespace
}  // namespace murlo::testing
