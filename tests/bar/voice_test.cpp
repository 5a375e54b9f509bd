// Voice murls handed over by the bar page, the voice action and the screenshot action.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "support/base64.h"

namespace murlo::testing {
namespace {

using namespace std::chrono_literals;

// The generator is seeded with the requested size, so two calls with the same size give the same
// bytes. Each byte keeps only the low eight bits of a 64-bit draw.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random());
  return bytes;
}

// Fixture for the voice and screenshot tests. It calls start() in its constructor, so every test
// body runs after that call. Its helpers read the command's answer, the outbox and the shell's
// window state.
class VoiceTest : public CaptureTest {
 protected:
  VoiceTest() { start(); }

  // The command's answer as the page sees it: "true", "false" or "rejected: <text>".
  std::string submit_voice(const std::string& base64, const std::string& mime = "audio/webm") {
    // The command is sent through the shell as if it came from the bar window at kBarPage, and
    // wait() blocks until the reply arrives. An accepted reply is dumped as JSON, so a boolean
    // answer reads "true" or "false".
    auto reply = shell.call_command("bar", kBarPage, "bar_submit_voice",
                                    {{"base64", base64}, {"mime", mime}});
    const CommandReply& answer = reply.wait();
    return answer.ok ? answer.json().dump() : "rejected: " + answer.text;
  }
  Murl last_murl() {
    // Holds the outbox lock only while the last item is copied. Expects at least one queued murl,
    // since back() needs a non-empty list.
    auto outbox = app->state->outbox.lock();
    return outbox->items.back();
  }
  // Nothing was queued, stored or shown, and the bar is left as it was.
  void expect_untouched(std::size_t queued_before = 0) {
    // queued_before lets a test that filled the outbox beforehand check that the count did not
    // move.
    EXPECT_EQ(queued(), queued_before);
    EXPECT_TRUE(attachments().empty());
    EXPECT_TRUE(shell.page_events("toast").empty());
    EXPECT_TRUE(shell.visible("bar"));
  }
};

TEST_F(VoiceTest, SixMebibytesAreQueuedAndOneByteMoreIsRefused) {
  show_bar(*app);
  // One byte over MAX_VOICE_BYTES is tried first, so the refusal is checked against an empty
  // outbox before the largest allowed recording goes in.
  const std::string too_long = random_bytes(MAX_VOICE_BYTES + 1);
  EXPECT_EQ(submit_voice(base64::encode(too_long)),
            "rejected: the voice note was not saved: the recording is larger than 6 MiB");
  expect_untouched();

  const std::string largest = random_bytes(MAX_VOICE_BYTES);
  // The codecs parameter in the media type checks that the stored mime drops it.
  ASSERT_EQ(submit_voice(base64::encode(largest), "audio/webm;codecs=opus"), "true");
  const Murl murl = last_murl();
  EXPECT_EQ(murl.kind, "voice");
  EXPECT_EQ(murl.text, "");
  EXPECT_EQ(murl.mime, "audio/webm");
  // The id and the attachment file name share the same number pair; only the id has the leading
  // "d", and only the file name adds ".bin".
  EXPECT_EQ(murl.id, "d1735689600000-1");
  EXPECT_EQ(murl.file, "1735689600000-1.bin");
  ASSERT_EQ(attachments(), std::vector<std::string>{"1735689600000-1.bin"});
  auto stored = shell.read_file(data_folder() / "outbox-files" / *murl.file);
  ASSERT_TRUE(stored);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two multi-megabyte strings.
  EXPECT_TRUE(*stored == largest);
  // Kept across a restart: outbox.json names it.
  auto saved = read_outbox_text(*data_file("outbox.json"));
  ASSERT_TRUE(saved);
  // Only one murl is queued here, so the first saved entry is the one just submitted.
  EXPECT_EQ(saved->at(0).file, murl.file);
}

TEST_F(VoiceTest, OnlyStrictStandardBase64IsAccepted) {
  show_bar(*app);
  const std::vector<std::string> refused = {
      "",              // decodes to nothing
      "QUE",           // the padding left out
      "QQ",            //
      "QUFBQ",         //
      "QUFB\n",        // a line break
      "QU FB",         // a space
      " QUFB",         //
      "QUFB\r\n",      //
      "QUF\t",         //
      "QUF-",          // the URL-safe alphabet
      "QUF_",          //
      "-_-_",          //
      "QR==",          // bits beyond the last byte
      "QUF=",          //
      "=QUF",          // padding anywhere but at the end
      "QU=F",          //
      "Q===",          //
      "====",          //
      "QQ==QUFB",      //
      "QUFB====",      //
      "QUFB\xC3\xA9",  // other characters
      "QUF*",          //
      "QUF.",          //
  };
  // The refused texts go straight to bar_submit_voice, not through the command. Quoting the text
  // in the failure output makes otherwise invisible white space visible.
  for (const std::string& text : refused)
    EXPECT_FALSE(bar_submit_voice(*app, text, "audio/webm")) << "\"" << text << "\"";
  // Through the command, the reason shows in the reply: an empty text is reported as empty, while
  // a character outside the alphabet is reported as not Base64.
  EXPECT_EQ(submit_voice(""), "rejected: the voice note was not saved: the recording is empty")
      << "through the command as well";
  EXPECT_EQ(submit_voice("QUF."),
            "rejected: the voice note was not saved: the recording is not Base64");
  expect_untouched();

  // The accepted forms are two padding characters, one, none, all zero bits, and the two special
  // characters of the standard alphabet. Each one queues a murl.
  for (std::string_view text : {"QQ==", "QUE=", "QUFB", "AAAA", "+/+/"})
    EXPECT_EQ(bar_submit_voice(*app, text, "audio/webm"), true) << text;
  EXPECT_EQ(queued(), 5u);
  // The last accepted text, "+/+/", is compared byte for byte with its stored file, which confirms
  // that both special characters decode and that nothing is added.
  EXPECT_EQ(*shell.read_file(data_folder() / "outbox-files" / *last_murl().file), "\xFB\xFF\xBF");
}

TEST_F(VoiceTest, TheMediaTypeIsCleanedBeforeItIsStored) {
  struct Case {
    std::string mime;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"audio/webm;codecs=opus", "audio/webm"},   {" audio/mp4 ", "audio/mp4"},
      {"video/webm", "application/octet-stream"}, {"AUDIO/WEBM", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Each case sends the same small payload through the command, and last_murl() picks up the murl
  // that case just queued. Parameters are cut and outer spaces trimmed. Anything not kept,
  // including an upper-case spelling, becomes application/octet-stream.
  for (const Case& c : cases) {
    ASSERT_EQ(submit_voice("QUFB", c.mime), "true") << c.mime;
    EXPECT_EQ(last_murl().mime, c.stored) << c.mime;
  }
}

TEST(NormalizeMime, SevenTypesAreKeptAndEverythingElseIsBytes) {
  // The kept types pass through exactly as written.
  for (std::string_view kept : {"audio/webm", "audio/mp4", "audio/m4a", "audio/aac", "audio/x-m4a",
                                "image/png", "image/jpeg"}) {
    EXPECT_EQ(normalize_mime(kept), kept);
  }
  // Only the text before the first ';' is used, trimmed of white space, and matching is
  // case-sensitive. A leading ';' leaves an empty type, and a comma list or an inner space is
  // neither split nor trimmed. Any result that is not a kept type becomes
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"audio/webm;codecs=opus", "audio/webm"},
      {"audio/webm ; codecs=opus;x=y", "audio/webm"},
      {"\u00A0\u3000audio/aac\u2028;", "audio/aac"},  // Unicode white space around it
      {"\taudio/x-m4a\r\n", "audio/x-m4a"},
      {";audio/webm", "application/octet-stream"},
      {"audio/webm,audio/mp4", "application/octet-stream"},
      {"audio/ webm", "application/octet-stream"},
      {"Audio/Webm", "application/octet-stream"},
      {"image/gif", "application/octet-stream"},
      {"audio/ogg", "application/octet-stream"},
      {"application/octet-stream", "application/octet-stream"},
      {"audio/webm\u200B", "application/octet-stream"},  // zero-width space is not white space
      {";", "application/octet-stream"},
  };
  for (const auto& [mime, expected] : cases)
    EXPECT_EQ(normalize_mime(mime), expected) << "\"" << mime << "\"";
}

TEST_F(VoiceTest, AFullOutboxRefusesAndLeavesNoFileBehind) {
  // push_texts(50) leaves the outbox full before the bar is shown.
  push_texts(50);
  show_bar(*app);
  // A full outbox gives an ordinary false answer, not a rejection message.
  EXPECT_EQ(submit_voice(base64::encode(random_bytes(1000))), "false") << "full, and only full";
  expect_untouched(50);
  // No durable store aimed at outbox-files was attempted, so the capacity is checked before the
  // recording is written.
  for (const ShellRecord& record : shell.records_of("store_file_durably"))
    EXPECT_EQ(record.target.find("outbox-files"), std::string::npos) << record.target;
}

TEST_F(VoiceTest, AnAttachmentThatCannotBeStoredQueuesNothing) {
  show_bar(*app);
  // Failures are injected at three separate steps: the durable write of the recording, the
  // creation of folders, and the write of outbox.json. Each is reported to the page with the
  // injected text after the common prefix.
  shell.inject_failure(HeadlessOp::StoreFileDurably, "disk full");
  EXPECT_EQ(submit_voice("QUFB"), "rejected: the voice note was not saved: disk full");
  shell.clear_failures();
  shell.inject_failure(HeadlessOp::CreateFolders, "read-only", "", 1);
  EXPECT_EQ(submit_voice("QUFB"), "rejected: the voice note was not saved: read-only");
  shell.clear_failures();
  // The recording is stored, the outbox that would name it is not: the file goes again.
  shell.inject_failure(HeadlessOp::StoreFile, "I/O error", (data_folder() / "outbox.json").string(),
                       1);
  EXPECT_EQ(submit_voice("QUFB"), "rejected: the voice note was not saved: I/O error");
  shell.clear_failures();
  expect_untouched();
  // No failed submission advanced the outbox sequence counter.
  EXPECT_EQ(app->state->outbox.lock()->seq, 0u);
  // Each failure writes one line to standard error, in call order, with the same text the page
  // received.
  EXPECT_EQ(shell.stderr_lines(),
            (std::vector<std::string>{"[murlo] the voice note was not saved: disk full",
                                      "[murlo] the voice note was not saved: read-only",
                                      "[murlo] the voice note was not saved: I/O error"}));

  // With the outbox lock poisoned, the submission is refused with its own message and still leaves
  // everything untouched.
  app->state->outbox.poison_for_test();
  EXPECT_EQ(submit_voice("QUFB"), "rejected: the voice note was not saved: the outbox is unusable");
  expect_untouched();
}

TEST_F(VoiceTest, AQueuedRecordingIsToastedAtTheBarCountedAndOffered) {
  web_app_ready();
  show_bar(*app);
  // The bar's position is read before submitting, because the bar is hidden once the note is
  // queued.
  const PhysicalPosition bar = shell.position("bar");
  // Records made before this point are skipped when the order of steps is read below.
  const auto before = shell.records().size();
  ASSERT_EQ(submit_voice("QUFB", "audio/mp4"), "true");

  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_TRUE(shell.visible("toast"));
  // The toast opens at the bar's top-left corner, and its single page event carries morph set to
  // true.
  EXPECT_EQ(shell.position("toast").x, bar.x);
  EXPECT_EQ(shell.position("toast").y, bar.y);
  auto toast = shell.page_events("toast");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(Json::parse(*toast[0].payload)["morph"], true);
  // The tray menu gains a "waiting" entry at the top.
  EXPECT_EQ(shell.tray_menu_ids().front(), "waiting");

  // In this order: the toast is shown, then the bar goes, the tray counts, the head is offered.
  std::vector<std::string> steps;
  auto records = shell.records();
  // Only the four kinds of record that make up the expected sequence are kept; any other shell
  // activity in between is ignored.
  for (std::size_t i = before; i < records.size(); ++i) {
    const ShellRecord& r = records[i];
    if ((r.op == "show_window" && r.target == "toast") ||
        (r.op == "hide_window" && r.target == "bar") || r.op == "menu_insert" || r.op == "script") {
      steps.push_back(r.op + " " + r.target);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"show_window toast", "hide_window bar",
                                             "menu_insert waiting", "script main"}));
  const Murl murl = last_murl();
  // The main page gets a dispatch script guarded by a check for window.__murloDesktop. The data
  // URL is rebuilt from the stored media type and the submitted Base64, and the id is the queued
  // murl's.
  EXPECT_EQ(shell.scripts("main").back(),
            "window.__murloDesktop && window.__murloDesktop.dispatch('capture_voice', "
            "{\"dataUrl\":\"data:audio/mp4;base64,QUFB\",\"id\":\"" +
                murl.id + "\"});");
}

TEST_F(VoiceTest, TheVoiceActionStartsARecordingOrTogglesTheOneInProgress) {
  // With the bar hidden, the action shows it and sends voice_start before shown.
  toggle_voice(*app);
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(page_event_names("bar"), (std::vector<std::string>{"voice_start", "shown"}));
  // With the bar already visible, the second action only adds voice_toggle, and the bar stays up.
  toggle_voice(*app);
  EXPECT_TRUE(shell.visible("bar"));
  EXPECT_EQ(page_event_names("bar"),
            (std::vector<std::string>{"voice_start", "shown", "voice_toggle"}));

  // Failures to tell the page are ignored.
  hide_bar(*app);
  shell.inject_failure(HeadlessOp::SendPageEvent, "page gone", "bar", 1);
  toggle_voice(*app);
  EXPECT_TRUE(shell.visible("bar"));

  // Once the bar window has accepted a close request, the action sends it no page event at all.
  ASSERT_TRUE(shell.request_close("bar"));
  const auto records = shell.records().size();
  toggle_voice(*app);
  auto after = shell.records();
  for (std::size_t i = records; i < after.size(); ++i)
    EXPECT_NE(after[i].op, "page_event");
}

TEST_F(VoiceTest, TheScreenshotActionHidesTheBarAndTouchesNothingElse) {
  web_app_ready();
  // A note is queued first, so the outbox, the attachments and the tray have content that the
  // screenshot could disturb.
  ASSERT_EQ(submit_voice("QUFB"), "true");
  shell.advance(2s);  // the toast has gone
  show_bar(*app);
  // These snapshots are compared after the action to show that nothing outside the window state
  // changed.
  const auto outbox_json = data_file("outbox.json");
  const auto files = attachments();
  const auto tray = shell.tray_menu_texts();
  const auto threads = shell.threads().size();
  const auto before = shell.records().size();

  start_screenshot(*app);
  EXPECT_FALSE(shell.visible("bar"));
  // The clock moves on 100 ms so that the started threads can finish before the records are read.
  shell.advance(100ms);

  const auto records = shell.records();
  std::vector<std::string> ops;
  for (std::size_t i = before; i < records.size(); ++i) {
    const std::string& op = records[i].op;
    // The cursor is only read; the delivery ticker may look at the queue meanwhile.
    if (op == "pointer_location" || op == "window_exists" || op == "is_window_visible") continue;
    ops.push_back(op + " " + records[i].target);
  }
  // Apart from reads, the action only hides the bar and starts two threads that have no target
  // name.
  EXPECT_EQ(ops, (std::vector<std::string>{"hide_window bar", "start_thread ", "start_thread "}));
  EXPECT_EQ(data_file("outbox.json"), outbox_json);
  EXPECT_EQ(attachments(), files);
  EXPECT_EQ(shell.tray_menu_texts(), tray);
  EXPECT_FALSE(shell.visible("toast"));

  // The worker and its cursor thread have both ended.
  auto all = shell.threads();
  // The two new threads are the last two in the shell's list, so the check starts at the old
  // count.
  ASSERT_EQ(all.size(), threads + 2);
  for (std::size_t i = threads; i < all.size(); ++i)
    EXPECT_EQ(all[i].state, HeadlessThreadInfo::State::Finished) << i;
}

TEST_F(VoiceTest, TheScreenshotActionWithoutThreadsStillHidesTheBar) {
  show_bar(*app);
  // Thread starts are made to fail, and the bar is hidden regardless.
  shell.inject_failure(HeadlessOp::StartThread, "no threads left");
  start_screenshot(*app);
  EXPECT_FALSE(shell.visible("bar"));
  shell.clear_failures();
  shell.advance(100ms);
}

}  // namespace
}  // namespace murlo::testing
