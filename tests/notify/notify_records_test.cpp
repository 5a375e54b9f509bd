/*
 * Tests how a notification request is read from JSON, judged valid and written back as text.
 * read_request takes a parsed document in either of two shapes: an object of named members, or a
 * five-element array in field order. The trigger inside it is likewise either an object carrying a
 * "type" tag or an array led by that tag, and every refusal is checked word for word. Reading and
 * validation are separate steps, so a value that fits in u8 but lies outside the valid range reads
 * and then fails validate_request. request_list_to_json_text writes a list, and each written
 * element must read back to an equal record.
 */
#include "notify/notify_records.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_read.h"

namespace murlo {
namespace {

constexpr const char* kDaily730 = R"(["daily",7,30])";

// Returns `times` copies of piece, and zero gives an empty string. The tests use it to reach
// limits counted in characters rather than bytes: repeat(kTwoByte, 200) is 400 bytes but 200
// characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Reads a request from JSON text the way the shell hands over a command's arguments.
Result<Request> read_request_text(const std::string& text) {
  // nlohmann::json::parse throws on malformed text instead of returning an error, so these tests
  // feed only well-formed JSON and every refusal comes from read_request. Repeated keys are
  // checked through json::read_text instead.
  return read_request(nlohmann::json::parse(text));
}

// Uses title "t", body "b" and empty data, the same values with_trigger writes. So
// daily_request("a", h, m) equals what the object and array forms of that request read to.
Request daily_request(std::string identifier, std::uint8_t hour, std::uint8_t minute) {
  return Request{std::move(identifier), "t", "b", "", Trigger{Trigger::Daily{hour, minute}}};
}

// ---- Reading: refusals -------------------------------------------------------------------------

struct Refusal {
  std::string input;  // the request's JSON text
  std::string text;   // the refusal, word for word
};
// googletest finds this by argument-dependent lookup and uses it to name a failing parameter.
// Printing only the input keeps that name short.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.input;
}

// Wraps a trigger's JSON text in an object request whose other members are all valid, so any
// refusal in these cases comes from the trigger. For example, with_trigger("5") yields
// {...,"trigger":5}.
std::string with_trigger(const std::string& trigger) {
  return R"({"identifier":"a","title":"t","body":"b","data":"","trigger":)" + trigger + "}";
}

class RequestRefusals : public testing::TestWithParam<Refusal> {};

// The ASSERT stops the test before error() is read, so the message is compared only once a refusal
// is certain.
TEST_P(RequestRefusals, GivesTheReadersText) {
  const auto result = read_request_text(GetParam().input);
  ASSERT_FALSE(result.has_value()) << GetParam().input;
  EXPECT_EQ(result.error().message, GetParam().text) << GetParam().input;
}

// Any top-level value that is neither an object nor an array is refused with its JSON kind named.
// Numbers keep the form they were written in: -5 is an integer and 9.5 is floating point.
INSTANTIATE_TEST_SUITE_P(
    NeitherObjectNorArray, RequestRefusals,
    testing::Values(Refusal{"null", "invalid type: null, expected struct Request"},
                    Refusal{"true", "invalid type: boolean `true`, expected struct Request"},
                    Refusal{"5", "invalid type: integer `5`, expected struct Request"},
                    Refusal{"-5", "invalid type: integer `-5`, expected struct Request"},
                    Refusal{"9.5", "invalid type: floating point `9.5`, expected struct Request"},
                    Refusal{R"("x")", R"(invalid type: string "x", expected struct Request)"}));

// The array form needs exactly five elements. Too few names the count against "5 elements", while
// too many gets a different message. For example, ["a","t","b","",trigger,1] has length 6 and is
// told "expected fewer elements".
INSTANTIATE_TEST_SUITE_P(
    ArrayLengths, RequestRefusals,
    testing::Values(
        Refusal{"[]", "invalid length 0, expected struct Request with 5 elements"},
        Refusal{R"(["a","t","b"])", "invalid length 3, expected struct Request with 5 elements"},
        Refusal{R"(["a","t","b",""])", "invalid length 4, expected struct Request with 5 elements"},
        Refusal{R"(["a","t","b","",["daily",7,30],1])",
                "invalid length 6, expected fewer elements in array"},
        Refusal{R"(["a","t","b","",["daily",7,30],1,2,3])",
                "invalid length 8, expected fewer elements in array"}));

// For the object form, the first missing field in the order identifier, title, body, data, trigger
// is named, so {} reports identifier. Type refusals name the JSON kind, with an array called
// "sequence" and an object called "map". The last case shows that the array form checks the same
// types.
INSTANTIATE_TEST_SUITE_P(
    Members, RequestRefusals,
    testing::Values(
        Refusal{R"({"identifier":"a"})", "missing field `title`"},
        Refusal{R"({})", "missing field `identifier`"},
        // Both absent: the first in field order is named.
        Refusal{R"({"identifier":"a","data":"","trigger":["daily",7,30]})",
                "missing field `title`"},
        Refusal{R"({"identifier":"a","title":"t","body":"b","data":""})",
                "missing field `trigger`"},
        Refusal{R"({"identifier":"a","title":"t","body":"b","trigger":["daily",7,30]})",
                "missing field `data`"},
        Refusal{R"({"identifier":5,"title":"t","body":"b","data":"","trigger":["daily",7,30]})",
                "invalid type: integer `5`, expected a string"},
        Refusal{R"({"identifier":"a","title":null,"body":"b","data":"","trigger":["daily",7,30]})",
                "invalid type: null, expected a string"},
        Refusal{R"({"identifier":"a","title":"t","body":["b"],"data":"","trigger":["daily",7,30]})",
                "invalid type: sequence, expected a string"},
        Refusal{R"({"identifier":"a","title":"t","body":"b","data":{},"trigger":["daily",7,30]})",
                "invalid type: map, expected a string"},
        Refusal{R"([5,"t","b","",["daily",7,30]])",
                "invalid type: integer `5`, expected a string"}));

// The trigger must be an object or an array, so even a bare valid tag string is refused. An object
// without "type", or an empty array, reports the missing tag. In the array form the first element
// is the tag, so [7,30] fails on the 7. An unknown tag lists all three known ones.
INSTANTIATE_TEST_SUITE_P(
    Triggers, RequestRefusals,
    testing::Values(
        Refusal{with_trigger("5"),
                "invalid type: integer `5`, expected internally tagged enum Trigger"},
        Refusal{with_trigger("null"),
                "invalid type: null, expected internally tagged enum Trigger"},
        Refusal{with_trigger(R"("daily")"),
                R"(invalid type: string "daily", expected internally tagged enum Trigger)"},
        Refusal{with_trigger(R"({"hour":7,"minute":30})"), "missing field `type`"},
        Refusal{with_trigger("[]"), "missing field `type`"},
        Refusal{with_trigger(R"({"type":5})"),
                "invalid type: integer `5`, expected variant identifier"},
        Refusal{with_trigger(R"({"type":null,"hour":1,"minute":2})"),
                "invalid type: null, expected variant identifier"},
        Refusal{with_trigger("[7,30]"), "invalid type: integer `7`, expected variant identifier"},
        Refusal{with_trigger(R"({"type":"yearly"})"),
                "unknown variant `yearly`, expected one of `date`, `daily`, `weekly`"},
        Refusal{with_trigger(R"(["yearly",1])"),
                "unknown variant `yearly`, expected one of `date`, `daily`, `weekly`"},
        // Tags match exactly: case and white space matter.
        Refusal{with_trigger(R"({"type":"Daily","hour":7,"minute":30})"),
                "unknown variant `Daily`, expected one of `date`, `daily`, `weekly`"},
        Refusal{with_trigger(R"({"type":"daily ","hour":7,"minute":30})"),
                "unknown variant `daily `, expected one of `date`, `daily`, `weekly`"}));

// In the array form, a short trigger counts only the fields after the tag: ["daily",7] has 1 of 2.
// A long one gets "expected N elements in sequence", so ["daily",7,30,0] is length 3 against 2.
// The eight-bit fields take integers from 0 to 255, where 256 and -1 fail as values and 9.5 or "9"
// fail as types. The date takes any number but no string, null or boolean.
INSTANTIATE_TEST_SUITE_P(
    TriggerFields, RequestRefusals,
    testing::Values(
        Refusal{with_trigger(R"(["date"])"),
                "invalid length 0, expected struct variant Trigger::Date with 1 element"},
        Refusal{with_trigger(R"(["daily",7])"),
                "invalid length 1, expected struct variant Trigger::Daily with 2 elements"},
        Refusal{with_trigger(R"(["daily"])"),
                "invalid length 0, expected struct variant Trigger::Daily with 2 elements"},
        Refusal{with_trigger(R"(["weekly",1,9])"),
                "invalid length 2, expected struct variant Trigger::Weekly with 3 elements"},
        Refusal{with_trigger(R"(["date",1,2])"),
                "invalid length 2, expected 1 element in sequence"},
        Refusal{with_trigger(R"(["daily",7,30,0])"),
                "invalid length 3, expected 2 elements in sequence"},
        Refusal{with_trigger(R"(["weekly",1,9,30,0])"),
                "invalid length 4, expected 3 elements in sequence"},
        Refusal{with_trigger(R"({"type":"date"})"), "missing field `date`"},
        Refusal{with_trigger(R"({"type":"daily","minute":0})"), "missing field `hour`"},
        Refusal{with_trigger(R"({"type":"daily","hour":7})"), "missing field `minute`"},
        // Another variant's fields do not count.
        Refusal{with_trigger(R"({"type":"weekly","hour":1,"minute":0,"date":5})"),
                "missing field `weekday`"},
        Refusal{with_trigger(R"({"type":"daily","hour":300,"minute":0})"),
                "invalid value: integer `300`, expected u8"},
        Refusal{with_trigger(R"({"type":"daily","hour":256,"minute":0})"),
                "invalid value: integer `256`, expected u8"},
        Refusal{with_trigger(R"({"type":"daily","hour":-1,"minute":0})"),
                "invalid value: integer `-1`, expected u8"},
        Refusal{with_trigger(R"(["weekly",1000,9,30])"),
                "invalid value: integer `1000`, expected u8"},
        Refusal{with_trigger(R"({"type":"daily","hour":9.5,"minute":0})"),
                "invalid type: floating point `9.5`, expected u8"},
        Refusal{with_trigger(R"({"type":"daily","hour":"9","minute":0})"),
                R"(invalid type: string "9", expected u8)"},
        Refusal{with_trigger(R"({"type":"date","date":"1735689600000"})"),
                R"(invalid type: string "1735689600000", expected f64)"},
        Refusal{with_trigger(R"({"type":"date","date":null})"), "invalid type: null, expected f64"},
        Refusal{with_trigger(R"(["date",true])"), "invalid type: boolean `true`, expected f64"}));

// A whole number written with a fraction or an exponent is still not an integer.
TEST(RequestReading, EightBitFieldsRefuseEveryNumberThatIsNotWrittenAsAnInteger) {
  // Each spelling is whole or zero but is written as floating point. Only the start and end of the
  // message are checked, so the printed number in between is left unchecked.
  for (const char* hour : {"9.0", "9e0", "1E1", "0.0", "-0.0"}) {
    const auto result = read_request_text(
        with_trigger(std::string(R"({"type":"daily","minute":0,"hour":)") + hour + "}"));
    ASSERT_FALSE(result.has_value()) << hour;
    EXPECT_TRUE(result.error().message.starts_with("invalid type: floating point `"))
        << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with("`, expected u8")) << result.error().message;
  }
}

// Repeated keys are known only when the text was read strictly; then a repeated field is refused
// and a repeated unknown member is not.
TEST(RequestReading, RepeatedFieldsOfAStrictlyReadTextAreRefused) {
  struct Case {
    std::string text;
    // When this is null, the text must read. Otherwise it is the exact refusal expected.
    const char* refusal;  // null: reads
  };
  const std::vector<Case> cases = {
      {R"({"identifier":"a","title":"t","title":"u","body":"b","data":"","trigger":["daily",7,30]})",
       "duplicate field `title`"},
      {with_trigger(R"({"type":"daily","hour":1,"hour":2,"minute":0})"), "duplicate field `hour`"},
      {with_trigger(R"({"type":"daily","type":"daily","hour":1,"minute":0})"),
       "duplicate field `type`"},
      {R"({"identifier":"a","sound":1,"sound":2,"title":"t","body":"b","data":"","trigger":["daily",7,30]})",
       nullptr},
      {with_trigger(R"({"type":"daily","hour":1,"minute":0,"note":1,"note":2})"), nullptr},
  };
  for (const auto& c : cases) {
    // json::read_text is the reader that lets read_request see repeated keys. The ASSERT makes
    // sure the text was accepted before the request is read from it.
    const auto document = json::read_text(c.text);
    ASSERT_TRUE(document.has_value()) << c.text;
    const auto result = read_request(*document);
    // Repeated unknown members such as "sound" or "note" still read, because unknown members are
    // skipped.
    if (c.refusal == nullptr) {
      // googletest evaluates the streamed message only when the check fails, so error() is read
      // only when there is an error.
      EXPECT_TRUE(result.has_value()) << c.text << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message, c.refusal) << c.text;
    }
  }
}

// ---- Reading: accepted forms
// ---------------------------------------------------------------------

struct Accepted {
  std::string input;
  Request expected;
};
void PrintTo(const Accepted& accepted, std::ostream* out) {
  *out << accepted.input;
}

class RequestForms : public testing::TestWithParam<Accepted> {};

// Compares whole records, which relies on Request's equality covering every field and the trigger
// variant.
TEST_P(RequestForms, ReadAsTheRecord) {
  const auto result = read_request_text(GetParam().input);
  ASSERT_TRUE(result.has_value()) << GetParam().input << ": " << result.error().message;
  EXPECT_EQ(*result, GetParam().expected) << GetParam().input;
}

// Builds a request with identifier "a" and the same texts as with_trigger. As a result, with(T) is
// what with_trigger of T's JSON reads to.
Request with(Trigger trigger) {
  return Request{"a", "t", "b", "", trigger};
}

// Both top-level forms and both trigger forms give the same record, whatever the member order.
// Unknown members are skipped even when they hold nested values. A date integer becomes a double:
// 9007199254740993 is 2^53+1, which a double cannot hold, so it reads as 2^53 = 9007199254740992.
// Hour 24 and weekday 0 read here but fail validation. Strings keep their spaces.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequestForms,
    testing::Values(
        Accepted{R"(["a","t","b","",["daily",7,30]])", daily_request("a", 7, 30)},
        Accepted{with_trigger(R"({"type":"daily","hour":7,"minute":30})"),
                 daily_request("a", 7, 30)},
        // Other members of the request are skipped without looking at their values.
        Accepted{R"({"sound":{"x":[1,null]},"identifier":"a","title":"t","body":"b","data":"",)"
                 R"("trigger":["daily",7,30]})",
                 daily_request("a", 7, 30)},
        // The tag may stand anywhere; other variants' fields and unknown members are ignored.
        Accepted{with_trigger(
                     R"({"type":"weekly","weekday":2,"hour":8,"minute":0,"date":5,"note":"x"})"),
                 with(Trigger{Trigger::Weekly{2, 8, 0}})},
        Accepted{with_trigger(R"({"minute":59,"hour":23,"type":"daily"})"),
                 with(Trigger{Trigger::Daily{23, 59}})},
        Accepted{with_trigger(R"(["weekly",1,9,30])"), with(Trigger{Trigger::Weekly{1, 9, 30}})},
        // Out of the valid range but within u8: reads (validation refuses it later).
        Accepted{with_trigger(R"({"type":"daily","hour":24,"minute":0})"),
                 with(Trigger{Trigger::Daily{24, 0}})},
        Accepted{with_trigger(R"(["weekly",0,255,0])"), with(Trigger{Trigger::Weekly{0, 255, 0}})},
        // A date written as an integer is that number; any number is taken.
        Accepted{with_trigger(R"({"type":"date","date":1735689600001})"),
                 with(Trigger{Trigger::Date{1735689600001.0}})},
        Accepted{with_trigger(R"(["date",1735689600000.5])"),
                 with(Trigger{Trigger::Date{1735689600000.5}})},
        Accepted{with_trigger(R"(["date",-5])"), with(Trigger{Trigger::Date{-5.0}})},
        Accepted{with_trigger(R"(["date",1.7e12])"), with(Trigger{Trigger::Date{1.7e12}})},
        // An integer beyond 2^53 takes the nearest double.
        Accepted{with_trigger(R"(["date",9007199254740993])"),
                 with(Trigger{Trigger::Date{9007199254740992.0}})},
        // Nothing is trimmed or altered.
        Accepted{R"([" a ","","","  ",["daily",0,0]])",
                 Request{" a ", "", "", "  ", Trigger{Trigger::Daily{0, 0}}}}));

// ---- Validation ------------------------------------------------------------------------------

constexpr double kNow = 1'735'689'600'000.0;

// label names the case when it fails. valid is what validate_request must return at kNow.
struct Validity {
  const char* label;
  Request request;
  bool valid;
};
void PrintTo(const Validity& validity, std::ostream* out) {
  *out << validity.label;
}

// Fixes a valid Daily 7:30 trigger, so only the four strings decide the outcome.
Request texts(std::string identifier, std::string title, std::string body, std::string data) {
  return Request{std::move(identifier), std::move(title), std::move(body), std::move(data),
                 Trigger{Trigger::Daily{7, 30}}};
}

class Validation : public testing::TestWithParam<Validity> {};

// validate_request is given the current time explicitly, which lets date triggers be judged
// against the fixed kNow.
TEST_P(Validation, JudgesEveryLimit) {
  EXPECT_EQ(validate_request(GetParam().request, kNow), GetParam().valid) << GetParam().label;
}

const std::string kTwoByte = "\xC3\xA9";           // é
// One four-byte character. Next to kTwoByte and ASCII, it separates counting characters from
// counting bytes.
const std::string kFourByte = "\xF0\x9F\x98\x80";  // U+1F600

// The identifier and title allow 200 characters and the body 1000, counted as characters. So 200
// four-byte characters, which is 800 bytes, pass. data alone allows 4000 bytes: 2000 two-byte
// characters pass, but 1001 four-byte characters (4004 bytes) fail. The identifier must not be
// empty but may be all spaces. The title and body may be empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, Validation,
    testing::Values(
        Validity{"identifier of 200 two-byte characters", texts(repeat(kTwoByte, 200), "", "", ""),
                 true},
        Validity{"identifier of 201 two-byte characters", texts(repeat(kTwoByte, 201), "", "", ""),
                 false},
        Validity{"identifier of 200 four-byte characters",
                 texts(repeat(kFourByte, 200), "", "", ""), true},
        Validity{"identifier of 201 ASCII characters", texts(repeat("x", 201), "", "", ""), false},
        Validity{"empty identifier", texts("", "t", "b", ""), false},
        Validity{"identifier of spaces only", texts("   ", "", "", ""), true},
        Validity{"empty title and body", texts("a", "", "", ""), true},
        Validity{"title of 200 characters", texts("a", repeat(kTwoByte, 200), "", ""), true},
        Validity{"title of 201 characters", texts("a", repeat(kTwoByte, 201), "", ""), false},
        Validity{"body of 1000 characters", texts("a", "", repeat(kFourByte, 1000), ""), true},
        Validity{"body of 1001 characters", texts("a", "", repeat("b", 1001), ""), false},
        // data alone is measured in bytes.
        Validity{"data of 4000 bytes in 2000 characters",
                 texts("a", "", "", repeat(kTwoByte, 2000)), true},
        Validity{"data of 4002 bytes in 2001 characters",
                 texts("a", "", "", repeat(kTwoByte, 2001)), false},
        Validity{"data of 4000 ASCII bytes", texts("a", "", "", repeat("d", 4000)), true},
        Validity{"data of 4001 ASCII bytes", texts("a", "", "", repeat("d", 4001)), false},
        Validity{"data of 1001 four-byte characters", texts("a", "", "", repeat(kFourByte, 1001)),
                 false}));

// A date must be finite and strictly after now. Equal fails, while kNow+0.5 passes because the
// comparison is on doubles, and NaN fails. Daily needs hour 0–23 and minute 0–59. Weekly uses the
// same time ranges plus weekday 1–7.
INSTANTIATE_TEST_SUITE_P(
    Triggers, Validation,
    testing::Values(
        Validity{"date equal to now", with(Trigger{Trigger::Date{kNow}}), false},
        Validity{"date one millisecond after now", with(Trigger{Trigger::Date{kNow + 1}}), true},
        Validity{"date a fraction after now", with(Trigger{Trigger::Date{kNow + 0.5}}), true},
        Validity{"date before now", with(Trigger{Trigger::Date{kNow - 1}}), false},
        Validity{"date infinite",
                 with(Trigger{Trigger::Date{std::numeric_limits<double>::infinity()}}), false},
        Validity{"date NaN", with(Trigger{Trigger::Date{std::nan("")}}), false},
        Validity{"daily 00:00", with(Trigger{Trigger::Daily{0, 0}}), true},
        Validity{"daily 23:59", with(Trigger{Trigger::Daily{23, 59}}), true},
        Validity{"daily hour 24", with(Trigger{Trigger::Daily{24, 0}}), false},
        Validity{"daily minute 60", with(Trigger{Trigger::Daily{0, 60}}), false},
        Validity{"weekly weekday 0", with(Trigger{Trigger::Weekly{0, 9, 0}}), false},
        Validity{"weekly weekday 1", with(Trigger{Trigger::Weekly{1, 9, 0}}), true},
        Validity{"weekly weekday 7", with(Trigger{Trigger::Weekly{7, 23, 59}}), true},
        Validity{"weekly weekday 8", with(Trigger{Trigger::Weekly{8, 9, 0}}), false},
        Validity{"weekly hour 24", with(Trigger{Trigger::Weekly{1, 24, 0}}), false},
        Validity{"weekly minute 60", with(Trigger{Trigger::Weekly{1, 0, 60}}), false}));

// A bad text field fails validation even when the trigger is fine, and the other way round.
TEST(RequestValidation, EveryFieldMustHold) {
  // An identifier of 201 characters fails even though the date trigger is valid.
  Request request = texts(repeat("i", 201), "", "", "");
  request.trigger = Trigger{Trigger::Date{kNow + 1000}};
  EXPECT_FALSE(validate_request(request, kNow));
  // With a one-character identifier, every field holds.
  request.identifier = "i";
  EXPECT_TRUE(validate_request(request, kNow));
  // Moving now up to the date itself makes the date no longer strictly later, so the same record
  // fails.
  EXPECT_FALSE(validate_request(request, kNow + 1000));
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(RequestListText, WritesMembersInDeclaredOrderWithoutWhiteSpace) {
  // An empty list writes as "[]". Members go out in the order identifier, title, body, data,
  // trigger, and the trigger is always written in object form with "type" first. There are no
  // spaces, and elements are separated by a single comma.
  EXPECT_EQ(request_list_to_json_text({}), "[]");
  EXPECT_EQ(request_list_to_json_text({daily_request("a", 7, 30)}),
            R"([{"identifier":"a","title":"t","body":"b","data":"","trigger":)"
            R"({"type":"daily","hour":7,"minute":30}}])");
  EXPECT_EQ(request_list_to_json_text(
                {with(Trigger{Trigger::Weekly{1, 9, 30}}), with(Trigger{Trigger::Daily{0, 0}})}),
            R"([{"identifier":"a","title":"t","body":"b","data":"","trigger":)"
            R"({"type":"weekly","weekday":1,"hour":9,"minute":30}},)"
            R"({"identifier":"a","title":"t","body":"b","data":"","trigger":)"
            R"({"type":"daily","hour":0,"minute":0}}])");
}

TEST(RequestListText, WritesANonFiniteDateAsNullWhichDoesNotReadBack) {
  // JSON has no infinity or NaN, so each of these dates is written as null. Such a record cannot
  // be read back, and validation refuses these dates as well.
  for (const double date : {std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::nan("")}) {
    const std::string text = request_list_to_json_text({with(Trigger{Trigger::Date{date}})});
    EXPECT_EQ(text, R"([{"identifier":"a","title":"t","body":"b","data":"","trigger":)"
                    R"({"type":"date","date":null}}])");
    // Takes the single written element out of the list and reads it as a request.
    const auto back = read_request(nlohmann::json::parse(text).at(0));
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
  }
}

TEST(RequestListText, EveryWrittenElementReadsBackToTheSameRecord) {
  // The records cover quotes, backslashes, control characters, JSON text inside data, multi-byte
  // text at the identifier limit, and a fractional date. They also cover the smallest subnormal
  // and largest finite doubles, negative zero and the u8 maximum in every weekly field.
  const std::vector<Request> requests = {
      daily_request("a", 7, 30),
      Request{"quote \" backslash \\ slash / </script>", "line\nbreak\ttab\r",
              "control \x01\x1f del \x7f", R"({"json":"inside"})",
              Trigger{Trigger::Weekly{7, 23, 59}}},
      Request{repeat(kTwoByte, 200), repeat(kFourByte, 3) + " \xE2\x80\xA8 ", "", "",
              Trigger{Trigger::Date{1735689600000.0}}},
      Request{"frac", "", "", "", Trigger{Trigger::Date{1735689600000.25}}},
      Request{"tiny", "", "", "", Trigger{Trigger::Date{5e-324}}},
      Request{"huge", "", "", "", Trigger{Trigger::Date{1.7976931348623157e308}}},
      Request{"negative zero", "", "", "", Trigger{Trigger::Date{-0.0}}},
      Request{"edges", "", "", "", Trigger{Trigger::Weekly{255, 255, 255}}},
  };
  const std::string text = request_list_to_json_text(requests);
  // Reads the written text back with json::read_text, the same reader used for repeated-key
  // checks.
  const auto document = json::read_text(text);
  ASSERT_TRUE(document.has_value()) << text;
  const auto& list = document->value();
  ASSERT_EQ(list.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Gives read_request a json::Value for each list element, built from the whole document.
    const auto back = read_request(json::Value(*document).inside(list[i]));
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error().message;
    EXPECT_EQ(*back, requests[i]) << i;
    // -0.0 == 0.0, so the record comparison above cannot tell the two apart. Checking the sign bit
    // makes sure negative zero is written and read back with its sign.
    if (const auto* date = std::get_if<Trigger::Date>(&requests[i].trigger.when)) {
      EXPECT_EQ(std::signbit(std::get<Trigger::Date>(back->trigger.when).date),
                std::signbit(date->date));
    }
  }
}

}  // namespace
}  // namespace murlo
