/*
 * Tests the record-reading toolkit on three small example records. Note covers required,
 * defaulted, optional, map and list fields in both object and positional-array form. Repeat is a
 * variant tagged by a "type" key or by the first array element, and Job nests it through a custom
 * reader. read_both runs each reader on a strictly read Document and on a plainly parsed value and
 * requires the two to agree. The repeated-key tests use only the Document, because only it records
 * repeats. Every error message is checked word for word.
 */
#include "support/record_reader.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_read.h"

// Small records of their own, shaped like the program's: every rule of the toolkit shows in one
// of them.
namespace example {

namespace json = murlo::json;

// The order of the bindings in read_value, not of these fields, sets the positional array layout
// (id, kind, label, created, tries, held, tags, lines) and which missing field is named first.
struct Note {
  std::string id;                    // required
  // A field not marked required keeps its initial value when absent, so kind stays "text".
  std::string kind = "text";         // defaulted, not empty
  // Null and absence both leave label as nullopt; any other non-string is refused.
  std::optional<std::string> label;  // string or null
  // Must be present; read as u64, so negatives are value errors and fractions, exponents and -0
  // are type errors.
  std::uint64_t created = 0;         // required
  // Read as u32: 4294967295 is accepted, 4294967296 and -1 are refused as invalid values.
  std::uint32_t tries = 0;
  bool held = false;
  std::unordered_map<std::string, std::string> tags;
  std::vector<std::string> lines;
  friend bool operator==(const Note&, const Note&) = default;
};

// Each binding ties a key to a field by reference, and json::required makes its absence an error.
// "struct Note" is the name used in type and array-length messages.
murlo::Status read_value(const json::Value& value, Note& note) {
  return json::read_record(value, "struct Note",
                           {
                               {"id", note.id, json::required},
                               {"kind", note.kind},
                               {"label", note.label},
                               {"created", note.created, json::required},
                               {"tries", note.tries},
                               {"held", note.held},
                               {"tags", note.tags},
                               {"lines", note.lines},
                           });
}

// Starts from a default Note so that absent optional fields take the defaults declared above.
murlo::Result<Note> read_note(const json::Value& value) {
  Note note;
  if (auto status = read_value(value, note); !status) return std::unexpected(status.error());
  return note;
}

struct Once {
  double at = 0;
};
struct Daily {
  // u8 fields: 255 reads, 300 and -1 are refused as invalid values.
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};
struct Weekly {
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};
using Repeat = std::variant<Once, Daily, Weekly>;

murlo::Result<Repeat> read_repeat(const json::Value& value) {
  // The position of a tag here becomes variant->index and also gives the order used in the
  // unknown-variant message, so it must follow the order of Repeat's alternatives.
  static constexpr std::string_view kKinds[] = {"once", "daily", "weekly"};
  // read_variant takes the tag from the "type" key of an object or from the first element of an
  // array. Its fields hold the rest, read below as the chosen alternative's record.
  auto variant = json::read_variant(value, {"Repeat", "type", kKinds});
  if (!variant) return std::unexpected(variant.error());
  murlo::Status status;
  Repeat repeat;
  // Unknown tags are refused by read_variant, so index 2 is the only case left for default.
  switch (variant->index) {
    case 0: {
      Once once;
      status = json::read_record(variant->fields, "struct variant Repeat::Once",
                                 {{"at", once.at, json::required}});
      // The alternative is stored even if its read failed; the status check after the switch
      // discards it.
      repeat = once;
      break;
    }
    case 1: {
      Daily daily;
      status = json::read_record(
          variant->fields, "struct variant Repeat::Daily",
          {{"hour", daily.hour, json::required}, {"minute", daily.minute, json::required}});
      repeat = daily;
      break;
    }
    default: {
      Weekly weekly;
      status = json::read_record(variant->fields, "struct variant Repeat::Weekly",
                                 {{"weekday", weekly.weekday, json::required},
                                  {"hour", weekly.hour, json::required},
                                  {"minute", weekly.minute, json::required}});
      repeat = weekly;
      break;
    }
  }
  if (!status) return std::unexpected(status.error());
  return repeat;
}

struct Job {
  std::string name;
  Repeat repeat;
};

murlo::Result<Job> read_job(const json::Value& value) {
  Job job;
  // The four-part binding hands the "repeat" value to read_repeat, so the variant's own messages
  // pass through unchanged.
  auto status = json::read_record(value, "struct Job",
                                  {
                                      {"name", job.name, json::required},
                                      {"repeat", job.repeat, read_repeat, json::required},
                                  });
  if (!status) return std::unexpected(status.error());
  return job;
}

}  // namespace example

namespace murlo::json {
namespace {

using example::Note;
using nlohmann::json;

// Reads the text both ways the program does: strictly from text, and from a value the shell has
// already parsed. Both must agree unless the text repeats a key (then only the text knows).
template <typename Reader>
auto read_both(Reader reader, const std::string& text) {
  // The strict reader keeps the record of repeated keys, while json::parse below simply keeps the
  // last value of each key.
  auto document = read_text(text);
  EXPECT_TRUE(document) << text;
  auto from_text = reader(Value(*document));
  auto from_value = reader(Value(json::parse(text)));
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  // When both readers fail, the messages must match exactly; the caller compares only the text
  // result.
  if (!from_text && !from_value) {
    EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
  }
  return from_text;
}

TEST(RecordReader, ReadsObjectsAndArraysWithDefaults) {
  Note minimal;
  minimal.id = "n1";
  minimal.created = 7;

  Note full;
  full.id = "n1";
  full.kind = "voice";
  full.label = "x";
  // The largest u64 and u32 values must come through exactly, with no rounding through a double.
  full.created = 18446744073709551615ull;
  full.tries = 4294967295u;
  full.held = true;
  full.tags = {{"a", "1"}, {"b", "2"}};
  full.lines = {"p", "q"};

  // A four-element array fills id, kind, label and created, and the last four fields keep their
  // defaults.
  Note array_short = minimal;
  array_short.kind = "k";

  struct Case {
    std::string text;
    Note expected;
  };
  // Key order is free. An unknown key such as "other" is ignored with all its content, and the
  // "id" nested inside it does not touch Note's id.
  const Case cases[] = {
      {R"({"id":"n1","created":7})", minimal},
      {R"({"created":7,"id":"n1","label":null,"other":{"id":5,"x":[1,{}]}})", minimal},
      {R"({"id":"n1","kind":"voice","label":"x","created":18446744073709551615,)"
       R"("tries":4294967295,"held":true,"tags":{"a":"1","b":"2"},"lines":["p","q"]})",
       full},
      {R"(["n1","voice","x",18446744073709551615,4294967295,true,{"a":"1","b":"2"},["p","q"]])",
       full},
      {R"(["n1","k",null,7])", array_short},
  };
  for (const auto& c : cases) {
    auto note = read_both(example::read_note, c.text);
    ASSERT_TRUE(note) << c.text << ": " << note.error().message;
    EXPECT_EQ(*note, c.expected) << c.text;
  }
}

TEST(RecordReader, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Kinds are named as string, integer, null, boolean, floating point, map and sequence. A
  // negative integer has the right kind but the wrong range, so it is an invalid value. Any number
  // that is not an integer is a type error: 1e3 prints as 1000.0, and 18446744073709551616
  // overflows u64, parses as a float and prints as 18446744073709552000.0. A short array is
  // refused when a required element is missing, with the full count of 8 named. A long one is
  // refused only after its elements are read, so "x" at position four is reported first. Found
  // strings are shown with their quote, backslash and newline escaped.
  const Case cases[] = {
      // Not a record at all.
      {R"("n1")", "invalid type: string \"n1\", expected struct Note"},
      {"5", "invalid type: integer `5`, expected struct Note"},
      {"-5", "invalid type: integer `-5`, expected struct Note"},
      {"null", "invalid type: null, expected struct Note"},
      {"true", "invalid type: boolean `true`, expected struct Note"},
      {"9.5", "invalid type: floating point `9.5`, expected struct Note"},
      // Missing fields: the first in declared order is named.
      {R"({})", "missing field `id`"},
      {R"({"id":"n1"})", "missing field `created`"},
      {R"({"ID":"n1","created":1})", "missing field `id`"},  // keys match case-sensitively
      // Wrong types of field values.
      {R"({"id":5,"created":1})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null,"created":1})", "invalid type: null, expected a string"},
      {R"({"id":{},"created":1})", "invalid type: map, expected a string"},
      {R"({"id":[],"created":1})", "invalid type: sequence, expected a string"},
      {R"({"id":"n","created":1,"label":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"n","created":1,"held":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"n","created":1,"held":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"n","created":1,"tags":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"n","created":1,"tags":{"x":null}})", "invalid type: null, expected a string"},
      {R"({"id":"n","created":1,"lines":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"n","created":1,"lines":["a",1]})", "invalid type: integer `1`, expected a string"},
      // Integers: range, sign, fractions and exponents.
      {R"({"id":"n","created":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"n","created":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"n","created":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"n","created":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":"n","created":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"id":"n","created":1,"tries":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"n","created":1,"tries":-1})", "invalid value: integer `-1`, expected u32"},
      // Arrays of the wrong length.
      {R"(["n1","text"])", "invalid length 2, expected struct Note with 8 elements"},
      {R"([])", "invalid length 0, expected struct Note with 8 elements"},
      {R"(["n1","t",null,1,0,false,{},[],"extra"])",
       "invalid length 9, expected fewer elements in array"},
      // A bad element is found before the array's length is judged.
      {R"(["n1","t",null,"x",0,false,{},[],"extra"])", "invalid type: string \"x\", expected u64"},
      // Text escapes in what the reader says it found.
      {R"({"id":"n","created":"a\"b\\c\n"})",
       "invalid type: string \"a\\\"b\\\\c\\n\", expected u64"},
  };
  for (const auto& c : cases) {
    auto note = read_both(example::read_note, c.text);
    ASSERT_FALSE(note) << c.text;
    EXPECT_EQ(note.error().message, c.error) << c.text;
  }
}

TEST(RecordReader, RepeatedKeysFromText) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  // A top-level field given twice is refused even when both values are equal. A key repeated
  // inside a map field keeps its last value, but every value it held is type-checked. Repeats
  // under unknown keys pass, and a repeat inside a list element is reported as that element's own.
  const Case cases[] = {
      // A field given twice is refused, even when each value alone would do.
      {R"({"id":"a","id":"a","created":1})", "duplicate field `id`"},
      {R"({"id":"a","created":1,"held":true,"held":false})", "duplicate field `held`"},
      // A key repeated inside a map-typed field keeps its last value, but each value it held
      // must be of the map's type.
      {R"({"id":"a","created":1,"tags":{"k":"1","k":"2"}})", std::nullopt},
      {R"({"id":"a","created":1,"tags":{"k":5,"k":"2"}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","created":1,"tags":{"k":"1","k":null}})",
       "invalid type: null, expected a string"},
      // Under a key that names no field anything well-formed goes, repeats included.
      {R"({"id":"a","created":1,"x":1,"x":{"y":1,"y":2}})", std::nullopt},
      // Repeats inside a nested record of a list are that record's own.
      {R"([{"id":"a","created":1},{"id":"b","created":2,"created":3}])",
       "duplicate field `created`"},
  };
  for (const auto& c : cases) {
    auto document = read_text(c.text);
    ASSERT_TRUE(document) << c.text;
    Status status;
    // An array root is read as a list of Notes by the toolkit's list reader; an object root is
    // read as one Note.
    if (document->value().is_array()) {
      std::vector<Note> notes;
      status = read_value(Value(*document), notes);
    } else {
      Note note;
      status = example::read_value(Value(*document), note);
      // When the map read succeeds, the last value given for "k" is the one kept.
      if (status && note.tags.contains("k")) {
        EXPECT_EQ(note.tags["k"], "2");
      }
    }
    if (c.error) {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error().message, *c.error) << c.text;
    } else {
      EXPECT_TRUE(status) << c.text << ": " << status.error().message;
    }
  }
}

TEST(RecordReader, RepeatedMapKeysOfRecordsKeepTheLastRecordWhole) {
  // The last record under a repeated key is read afresh: nothing of the earlier one leaks in.
  std::map<std::string, Note> notes;
  // The second "k" record is read into a fresh Note, so held and tries come back at their defaults
  // rather than true and 3.
  auto document = read_text(R"({"k":{"id":"a","created":1,"held":true,"tries":3},)"
                            R"("k":{"id":"b","created":2}})");
  ASSERT_TRUE(document);
  ASSERT_TRUE(read_value(Value(*document), notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes["k"].id, "b");
  EXPECT_FALSE(notes["k"].held);
  EXPECT_EQ(notes["k"].tries, 0u);

  // The replaced first record lacks created and is still checked, so the map is refused even
  // though the surviving record is complete.
  auto bad = read_text(R"({"k":{"id":"a"},"k":{"id":"b","created":2}})");
  ASSERT_TRUE(bad);
  auto status = read_value(Value(*bad), notes);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "missing field `created`");
}

TEST(RecordReader, ReadFromText) {
  // read_from_text joins strict text reading and a record reader. It refuses a byte-order mark and
  // trailing text, and reports a repeated field as a duplicate.
  auto note = read_from_text(R"( {"id":"n","created":3} )", example::read_note);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->created, 3u);
  EXPECT_FALSE(read_from_text("\xEF\xBB\xBF{\"id\":\"n\",\"created\":3}", example::read_note));
  EXPECT_FALSE(read_from_text(R"({"id":"n","created":3} x)", example::read_note));
  auto repeated = read_from_text(R"({"id":"n","created":3,"id":"m"})", example::read_note);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `id`");
}

TEST(RecordReader, NegativeZeroInTextIsNoInteger) {
  // Strict text reading makes -0 a float, so a u64 field refuses it as floating point `-0.0`.
  auto document = read_text(R"({"id":"n","created":-0})");
  ASSERT_TRUE(document);
  auto note = example::read_note(Value(*document));
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message, "invalid type: floating point `-0.0`, expected u64");
}

TEST(RecordReader, NumbersFromValuesBuiltInCode) {
  // A value built in code may hold a non-negative integer as signed; it reads as any integer.
  json value = {{"id", "n"}, {"created", 5}, {"tries", static_cast<std::int64_t>(3)}};
  auto note = example::read_note(value);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->created, 5u);
  EXPECT_EQ(note->tries, 3u);
}

TEST(TaggedEnum, ReadsObjectsAndArrays) {
  struct Case {
    std::string text;
    example::Repeat expected;
  };
  // Repeat has no operator==, so two values are compared by index and then field by field.
  auto same = [](const example::Repeat& a, const example::Repeat& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<example::Once>(&a)) return x->at == std::get<example::Once>(b).at;
    if (auto* x = std::get_if<example::Daily>(&a)) {
      const auto& y = std::get<example::Daily>(b);
      return x->hour == y.hour && x->minute == y.minute;
    }
    const auto& x = std::get<example::Weekly>(a);
    const auto& y = std::get<example::Weekly>(b);
    return x.weekday == y.weekday && x.hour == y.hour && x.minute == y.minute;
  };
  // The tag may come anywhere in an object, and unknown keys ("at" and "note" under weekly) are
  // ignored. The array form puts the tag first and the fields after it in binding order. An
  // integer is accepted where an f64 is read.
  const Case cases[] = {
      {R"({"type":"once","at":1.5})", example::Once{1.5}},
      {R"({"at":12,"type":"once"})", example::Once{12}},  // an integer is a number too
      {R"({"minute":30,"type":"daily","hour":7})", example::Daily{7, 30}},
      {R"({"type":"weekly","weekday":2,"hour":8,"minute":0,"at":5,"note":"x"})",
       example::Weekly{2, 8, 0}},
      {R"(["weekly",1,9,30])", example::Weekly{1, 9, 30}},
      {R"(["daily",255,0])", example::Daily{255, 0}},
  };
  for (const auto& c : cases) {
    auto repeat = read_both(example::read_repeat, c.text);
    ASSERT_TRUE(repeat) << c.text << ": " << repeat.error().message;
    EXPECT_TRUE(same(*repeat, c.expected)) << c.text;
  }
}

TEST(TaggedEnum, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A root that is neither object nor array is refused against "internally tagged enum Repeat". An
  // empty array, like an object without "type", misses the tag, and a tag that is not a string is
  // refused as a variant identifier. Tag matching is case-sensitive. In arrays the length counts
  // only the elements after the tag: too few names the alternative's record and its field count,
  // too many names the count expected in sequence.
  const Case cases[] = {
      {R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Repeat"},
      {"null", "invalid type: null, expected internally tagged enum Repeat"},
      {R"({"hour":1,"minute":2})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"([null,1,2])", "invalid type: null, expected variant identifier"},
      {R"({"type":"yearly"})",
       "unknown variant `yearly`, expected one of `once`, `daily`, `weekly`"},
      {R"({"type":"Daily","hour":1,"minute":2})",
       "unknown variant `Daily`, expected one of `once`, `daily`, `weekly`"},
      {R"({"type":"daily","hour":1})", "missing field `minute`"},
      {R"({"type":"weekly"})", "missing field `weekday`"},
      {R"({"type":"daily","hour":300,"minute":0})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"daily","hour":-1,"minute":0})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"daily","hour":9.5,"minute":0})",
       "invalid type: floating point `9.5`, expected u8"},
      {R"({"type":"daily","hour":9.0,"minute":0})",
       "invalid type: floating point `9.0`, expected u8"},
      {R"({"type":"once","at":"now"})", "invalid type: string \"now\", expected f64"},
      {R"({"type":"once","at":null})", "invalid type: null, expected f64"},
      {R"(["once"])", "invalid length 0, expected struct variant Repeat::Once with 1 element"},
      {R"(["daily",1])", "invalid length 1, expected struct variant Repeat::Daily with 2 elements"},
      {R"(["weekly",1,2])",
       "invalid length 2, expected struct variant Repeat::Weekly with 3 elements"},
      {R"(["once",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["daily",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["weekly",1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto repeat = read_both(example::read_repeat, c.text);
    ASSERT_FALSE(repeat) << c.text;
    EXPECT_EQ(repeat.error().message, c.error) << c.text;
  }
}

TEST(TaggedEnum, RepeatedTagOrFieldFromText) {
  // From text, a repeated tag and a repeated alternative field are both reported as duplicate
  // fields.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"daily","type":"daily","hour":1,"minute":2})", "duplicate field `type`"},
      {R"({"type":"daily","hour":1,"hour":2,"minute":2})", "duplicate field `hour`"},
  };
  for (const auto& [text, error] : cases) {
    auto document = read_text(text);
    ASSERT_TRUE(document);
    auto repeat = example::read_repeat(Value(*document));
    ASSERT_FALSE(repeat) << text;
    EXPECT_EQ(repeat.error().message, error) << text;
  }
}

TEST(TaggedEnum, NestedInARecordWithItsOwnReader) {
  // The job array holds the name and then a nested variant array whose tag comes first.
  auto job = read_both(example::read_job, R"(["j",["daily",7,30]])");
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->name, "j");
  EXPECT_EQ(std::get<example::Daily>(job->repeat).minute, 30);

  auto missing = read_both(example::read_job, R"({"name":"j"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `repeat`");

  // An unknown tag inside the nested value is reported with read_repeat's own message, with no
  // mention of Job.
  auto bad = read_both(example::read_job, R"({"name":"j","repeat":{"type":"x"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `x`, expected one of `once`, `daily`, `weekly`");
}

}  // namespace
}  // namespace murlo::json
