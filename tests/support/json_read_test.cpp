#include "support/json_read.h"

#include <string>

#include <gtest/gtest.h>

namespace murlo::json {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReadText, AcceptsOneValueInJsonWhiteSpace) {
  struct Case {
    std::string text;
    json expected;
  };
  const Case cases[] = {
      {"{}", json::object()},
      {" \t\r\n[1, \"a\"] \t\r\n", json::array({1, "a"})},
      {"null", nullptr},
      {"\"caf\xC3\xA9 \\u2026\"", "caf\xC3\xA9 \xE2\x80\xA6"},
      {"18446744073709551615", json(18446744073709551615ull)},
      {nested(127), json::parse(nested(127))},
  };
  for (const auto& c : cases) {
    auto document = read_text(c.text);
    ASSERT_TRUE(document) << c.text << ": " << document.error().message;
    EXPECT_EQ(document->value(), c.expected) << c.text;
    EXPECT_FALSE(document->has_repeated_keys());
  }
}

TEST(JsonReadText, RefusesWhatIsNotExactlyOneValue) {
  const std::string cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",         // byte-order mark
      "\"\xC3\x28\"",           // invalid UTF-8 in a string
      "[\"a\"] \xFF",           // invalid UTF-8 after the value
      "\"\xED\xA0\x80\"",       // an encoded surrogate
      "\"\\ud800\"",            // a lone surrogate escape
      "{} x",                   // trailing text
      "{}{}",                   // two values
      "[1]\f",                  // form feed is no JSON white space
      "\xC2\xA0[1]",            // nor is a no-break space
      "{\"a\":1,}",             // trailing comma
      "// c\n{}",               // comments
      "[1] /* c */",            //
      "NaN",                    //
      "1e400",                  // out of the double range
      "01",                     // leading zero
      "{'a':1}",                // single quotes
      "\"a\tb\"",               // raw control character in a string
      std::string("[1]\0", 4),  // a NUL after the value
      nested(128),              // too deep
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_text(text)) << "accepted: " << text;
  }
}

TEST(JsonReadText, NegativeZeroIsAFloat) {
  auto document = read_text("[-0, 0, -1]");
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->value()[0].is_number_float());
  EXPECT_TRUE(document->value()[1].is_number_unsigned());
  EXPECT_EQ(document->value()[2], -1);
}

TEST(JsonReadText, RepeatedKeysKeepTheLastValueAndAreRemembered) {
  auto document =
      read_text(R"({"a":1,"b":[{"x":1},{"y":1,"y":2,"y":3,"z":0}],"a":2,"c":{"k":"v"}})");
  ASSERT_TRUE(document) << document.error().message;
  const json& root = document->value();
  EXPECT_EQ(root["a"], 2);
  EXPECT_EQ(root["b"][1]["y"], 3);

  EXPECT_TRUE(document->has_repeated_keys());
  auto keys = [&](const json& object) {
    auto span = document->repeated_keys(object);
    return std::vector<std::string>(span.begin(), span.end());
  };
  EXPECT_EQ(keys(root), std::vector<std::string>{"a"});
  EXPECT_EQ(keys(root["b"][1]), std::vector<std::string>{"y"});  // named once, given three times
  EXPECT_TRUE(keys(root["b"][0]).empty());
  EXPECT_TRUE(keys(root["c"]).empty());

  // The values the repetitions replaced, in text order.
  auto replaced = [&](const json& object, std::string_view key) {
    std::vector<json> values;
    for (const json* value : document->replaced_values(object, key))
      values.push_back(*value);
    return values;
  };
  EXPECT_EQ(replaced(root, "a"), std::vector<json>{1});
  EXPECT_EQ(replaced(root["b"][1], "y"), (std::vector<json>{1, 2}));
  EXPECT_TRUE(replaced(root["b"][1], "z").empty());

  // The side table follows the document when it moves.
  Document moved = std::move(*document);
  EXPECT_EQ(moved.repeated_keys(moved.value()).size(), 1u);
  EXPECT_EQ(moved.repeated_keys(moved.value()["b"][1]).size(), 1u);
}

TEST(JsonReadText, AReplacedValueTakesItsRepeatsAlong) {
  // The first "a" repeated "x"; the second "a", which replaces it, did not.
  auto document = read_text(R"({"a":{"x":1,"x":2},"a":{"x":3}})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->value()["a"]["x"], 3);
  EXPECT_EQ(document->repeated_keys(document->value()).size(), 1u);
  EXPECT_TRUE(document->repeated_keys(document->value()["a"]).empty());
}

TEST(JsonReadText, ValuesOfOtherDocumentsHaveNoRepeats) {
  auto document = read_text(R"({"a":1,"a":2})");
  ASSERT_TRUE(document);
  const json other = json::parse(R"({"a":1})");
  EXPECT_TRUE(document->repeated_keys(other).empty());
}

}  // namespace
}  // namespace murlo::json
