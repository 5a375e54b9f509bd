// The content of outbox.json: reading (one bad murl fails the list) and writing, and the test
// that keeps attachment names inside outbox-files.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "outbox/outbox.h"

namespace murlo {
namespace {

// An object needs only id, text and created_ms. Kind falls back to "text", both counters to zero,
// held to false, and file, mime and the memory-only instants to absent.
TEST(ReadOutbox, MinimalObjectTakesDefaults) {
  auto items = read_outbox_text(R"([{"id":"d1-1","text":"hi","created_ms":7}])");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  const Murl& m = items->front();
  EXPECT_EQ(m.id, "d1-1");
  EXPECT_EQ(m.kind, "text");
  EXPECT_EQ(m.kind, default_murl_kind());
  EXPECT_EQ(m.text, "hi");
  EXPECT_EQ(m.file, std::nullopt);
  EXPECT_EQ(m.mime, std::nullopt);
  EXPECT_EQ(m.created_ms, 7u);
  EXPECT_EQ(m.refusals, 0u);
  EXPECT_EQ(m.tries, 0u);
  EXPECT_FALSE(m.held);
  EXPECT_FALSE(m.last_sent);
  EXPECT_FALSE(m.next_retry);
}

// The cases cover whitespace around the array, the positional array form with six or nine values,
// the largest 64-bit created_ms and 32-bit tries, and unknown keys ignored even when they differ
// from a known key only in case. Objects and arrays may also be mixed in one list.
TEST(ReadOutbox, AcceptedForms) {
  const struct {
    const char* text;
    std::size_t count;
  } cases[] = {
      {"[]", 0},
      {" \n\t\r[ ]\r\n ", 0},
      // The array form needs the six fields through created_ms; the rest default.
      {R"([["d1-1","voice","","1-1.bin","audio/webm",1]])", 1},
      {R"([["d1-1","text","x",null,null,1,2,3,true]])", 1},
      {R"([{"id":"a","text":"","created_ms":18446744073709551615,"tries":4294967295}])", 1},
      {R"([{"id":"a","text":"","created_ms":1,"other":{"x":[1,{"y":2}]},"Text":5}])", 1},
      {R"([{"id":"a","text":"","created_ms":1},["b","text","",null,null,2]])", 2},
  };
  // Only the count is checked here; what each field holds is left to the minimal-object test.
  for (const auto& c : cases) {
    auto items = read_outbox_text(c.text);
    ASSERT_TRUE(items) << c.text << ": " << items.error().message;
    EXPECT_EQ(items->size(), c.count) << c.text;
  }
}

TEST(ReadOutbox, AnyBadMurlFailsTheWholeList) {
  const std::string good = R"({"id":"a","text":"t","created_ms":1})";
  // Refused: duplicate keys, numbers past their width (tries 2^32, created_ms 2^64), non-integer
  // or negative numbers, null where a string or bool belongs, wrong field types, anything after
  // the closing bracket, a non-array top level, a byte order mark, bytes that are not UTF-8, and
  // empty text.
  const std::string refused[] = {
      "[" + good + R"(,{"id":"b","created_ms":1}])",  // missing text
      R"([{"id":"a","id":"a","text":"t","created_ms":1}])",
      R"([{"id":"a","text":"t","created_ms":1,"tries":-1}])",
      R"([{"id":"a","text":"t","created_ms":1,"tries":4294967296}])",
      R"([{"id":"a","text":"t","created_ms":18446744073709551616}])",
      R"([{"id":"a","text":"t","created_ms":1.5}])",
      R"([{"id":"a","text":"t","created_ms":1e3}])",
      R"([{"id":"a","text":"t","created_ms":-1}])",
      R"([{"id":"a","kind":null,"text":"t","created_ms":1}])",
      R"([{"id":"a","text":"t","created_ms":1,"held":null}])",
      R"([{"id":"a","text":"t","created_ms":1,"file":5}])",
      "[" + good + "] x",
      "[" + good + "][]",
      R"([["a","text","t"]])",                          // created_ms missing
      R"([["a","text","t",null,null,1,0,0,false,1]])",  // ten values
      R"([5])",
      "{}",
      good,
      "\xEF\xBB\xBF[]",
      "[\"\xFF\"]",
      "",
  };
  for (const auto& text : refused)
    EXPECT_FALSE(read_outbox_text(text)) << text;

  // The messages are compared word for word, so changing the reader's wording breaks these checks.
  // The 9 is the full positional length, even though six values suffice.
  auto short_array = read_outbox_text(R"([["a","text","t"]])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 3, expected struct Murl with 9 elements");
  auto not_a_murl = read_outbox_text("[5]");
  ASSERT_FALSE(not_a_murl);
  EXPECT_EQ(not_a_murl.error().message, "invalid type: integer `5`, expected struct Murl");
}

// Reading does not trim to OUTBOX_LIMIT: all 60 murls come back, and it is left to the caller to
// decide what to do with an over-full list.
TEST(ReadOutbox, MoreThanTheLimitLoads) {
  std::string text = "[";
  for (int i = 0; i < 60; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"d1-)" + std::to_string(i) + R"(","text":"t","created_ms":1})";
  }
  text += ']';
  auto items = read_outbox_text(text);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 60u);
}

// Keys are written in the order id, kind, text, file, mime, created_ms, refusals, tries, held,
// with absent file and mime as null. Quote and newline are escaped, while é is written as raw
// UTF-8.
TEST(WriteOutbox, NineKeysInDeclaredOrderWithNullForAbsent) {
  Murl text_murl;
  text_murl.id = "d1700000000000-1";
  text_murl.text = "say \"hi\"\n\u00e9";
  text_murl.created_ms = 1700000000000;
  text_murl.last_sent = MonotonicInstant(5);  // memory only
  Murl voice;
  voice.id = "d1700000000001-2";
  voice.kind = "voice";
  voice.file = "1700000000001-2.bin";
  voice.mime = "audio/webm;codecs=opus";
  voice.created_ms = 1700000000001;
  voice.refusals = 2;
  voice.tries = 4294967295u;
  voice.held = true;

  // An empty list writes exactly "[]", with no whitespace.
  EXPECT_EQ(outbox_to_json_text({}), "[]");
  EXPECT_EQ(outbox_to_json_text({text_murl, voice}),
            "[{\"id\":\"d1700000000000-1\",\"kind\":\"text\",\"text\":\"say \\\"hi\\\"\\n\u00e9\","
            "\"file\":null,\"mime\":null,\"created_ms\":1700000000000,\"refusals\":0,\"tries\":0,"
            "\"held\":false},"
            "{\"id\":\"d1700000000001-2\",\"kind\":\"voice\",\"text\":\"\","
            "\"file\":\"1700000000001-2.bin\",\"mime\":\"audio/webm;codecs=opus\","
            "\"created_ms\":1700000000001,\"refusals\":2,\"tries\":4294967295,\"held\":true}]");

  auto back = read_outbox_text(outbox_to_json_text({text_murl, voice}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].text, text_murl.text);
  // last_sent is never written, so it reads back absent even though it was set before writing.
  EXPECT_FALSE((*back)[0].last_sent);
  EXPECT_EQ((*back)[1].mime, voice.mime);
  EXPECT_EQ((*back)[1].tries, voice.tries);
  EXPECT_TRUE((*back)[1].held);
}

// Each check looks for Json(text).dump() inside the writer's output, so the writer must escape
// byte for byte as that library does, not merely produce equivalent JSON.
TEST(WriteOutbox, TextsAreEscapedAsTheJsonWriterDoesAndAlwaysReadBack) {
  Murl murl;
  murl.id = "d1-1";
  for (int c = 0; c < 0x80; ++c)
    murl.text += static_cast<char>(c);
  // After every ASCII byte from NUL upward come a two-byte letter, U+2028, a four-byte emoji and
  // DEL.
  murl.text += "\u00e9\u2028\U0001F600\x7f";
  const std::string text = outbox_to_json_text({murl});
  EXPECT_NE(text.find(Json(murl.text).dump()), std::string::npos) << text;
  auto back = read_outbox_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).text, murl.text);

  // Escapes at every position of the writer's 16-byte steps, and in the tail after them.
  std::mt19937 random(11);
  // The pieces are plain letters, characters with short escapes, control bytes, and two- and
  // three-byte UTF-8 letters.
  const std::string pieces[] = {"a",  "b",    " ",    "\"",     "\\",
                                "\n", "\x01", "\x1f", "\u00e9", "\u2026"};
  // The fixed seed 11 makes a failing sample repeat. Samples of 0 to 69 pieces cross several
  // 16-byte steps and end on every tail length.
  for (int round = 0; round < 300; ++round) {
    std::string sample;
    const auto length = random() % 70;
    for (std::size_t k = 0; k < length; ++k)
      sample += pieces[random() % std::size(pieces)];
    murl.text = sample;
    ASSERT_NE(outbox_to_json_text({murl}).find(Json(sample).dump()), std::string::npos) << sample;
  }

  // A text that is not UTF-8 (nothing the program reads can produce one) still gives a file
  // that loads, with the bad bytes replaced.
  // The bad byte in the tail, in a 16-byte step, after an escape, and after valid letters; the
  // murl's other fields around the text must come out whole too.
  const std::string run(20, 'a');
  // "\xC3(" is a lead byte followed by a non-continuation byte, so it gives one U+FFFD and the "("
  // is kept. The encoded surrogate "\xED\xA0\x80" gives one U+FFFD per byte, three in all.
  const struct {
    std::string text;
    std::string back;
  } bad[] = {
      {"ok\xC3(", "ok\uFFFD("},
      {run + "\xff" + run, run + "\uFFFD" + run},
      {run + "\"\xC3(" + run, run + "\"\uFFFD(" + run},
      {"\u00e9" + run + "\xED\xA0\x80" + run, "\u00e9" + run + "\uFFFD\uFFFD\uFFFD" + run},
  };
  for (const auto& c : bad) {
    murl.text = c.text;
    murl.mime = "audio/mp4";
    // The murl is written twice and the second copy is checked. Its text and mime come out whole
    // only if replacing bad bytes in the first copy left every following byte in place.
    auto replaced = read_outbox_text(outbox_to_json_text({murl, murl}));
    ASSERT_TRUE(replaced) << c.back;
    ASSERT_EQ(replaced->size(), 2u);
    EXPECT_EQ(replaced->at(1).text, c.back);
    EXPECT_EQ(replaced->at(1).mime, "audio/mp4");
  }
}

// A dot may lead or sit inside a name. An empty name, "." or "..", any ".." inside a name, either
// slash and an embedded NUL are all refused.
TEST(PlainFileName, RefusesAnythingThatCouldLeaveTheFolder) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"1700000000000-1.bin", true},
      {"a.b.bin", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b.bin", false},
      {"..\\x.bin", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"sub/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace murlo
