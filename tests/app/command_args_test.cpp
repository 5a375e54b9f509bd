/*
 * Tests command_argument, which reads a typed argument from a Command's JSON arguments, and the
 * exact refusal text for each way reading fails. Each refusal reads "invalid args `<key>` for
 * command `<name>`: " followed by the reason, and whole strings are compared, so any change of
 * wording breaks a test. call builds a Command from the "main" window with a fixed page address
 * and an answer callback that drops its answer; refusal turns a Result into its error message.
 */
#include "app/command_args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notify_records.h"

namespace murlo {
namespace {

Command call(std::string name, Json args) {
  return Command(std::move(name), "main", "https://app.murlo.example/", std::move(args),
                 [](std::optional<Answer>) {});
}

template <typename T>
std::string refusal(const Result<T>& result) {
  // The marker "(read)" never matches an expected error text, so a read that wrongly succeeds
  // shows up plainly in the failing comparison.
  return result ? std::string("(read)") : result.error().message;
}

TEST(CommandArgument, ReadsEachKindOfArgument) {
  // The nested "extra" member is never read, showing that members nobody asks for do not disturb
  // reading the others.
  const Command command =
      call("c", Json::parse(R"({"text":"x","flag":true,"height":5,"ratio":1.5,"ids":["a","b"],
                                "extra":{"ignored":[]}})"));
  EXPECT_EQ(command_argument<std::string>(command, "text"), "x");
  EXPECT_EQ(command_argument<bool>(command, "flag"), true);
  // The integer 5 is read as a double without complaint, while the string "5" below is refused.
  EXPECT_EQ(command_argument<double>(command, "height"), 5.0);
  EXPECT_EQ(command_argument<double>(command, "ratio"), 1.5);
  EXPECT_EQ(command_argument<std::vector<std::string>>(command, "ids"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(CommandArgument, WrapsEveryReasonInTheArgumentErrorText) {
  struct Case {
    const char* args;
    std::string (*read)(const Command&);
    const char* text;
  };
  // Each case holds the arguments as JSON text, a reader for one key, and the full refusal text
  // expected from it.
  const Case cases[] = {
      {R"({"text":5})",
       [](const Command& c) { return refusal(command_argument<std::string>(c, "text")); },
       "invalid args `text` for command `c`: invalid type: integer `5`, expected a string"},
      {R"({"text":null})",
       [](const Command& c) { return refusal(command_argument<std::string>(c, "text")); },
       "invalid args `text` for command `c`: invalid type: null, expected a string"},
      {R"({"enabled":"true"})",
       [](const Command& c) { return refusal(command_argument<bool>(c, "enabled")); },
       R"(invalid args `enabled` for command `c`: invalid type: string "true", expected a boolean)"},
      {R"({"height":"5"})",
       [](const Command& c) { return refusal(command_argument<double>(c, "height")); },
       R"(invalid args `height` for command `c`: invalid type: string "5", expected f64)"},
      {R"({"identifiers":5})",
       [](const Command& c) {
         return refusal(command_argument<std::vector<std::string>>(c, "identifiers"));
       },
       "invalid args `identifiers` for command `c`: invalid type: integer `5`, expected a "
       "sequence"},
      {R"({"identifiers":["a",1]})",
       [](const Command& c) {
         // A wrong element in a list is reported by its value (integer `1`), not by its position.
         return refusal(command_argument<std::vector<std::string>>(c, "identifiers"));
       },
       "invalid args `identifiers` for command `c`: invalid type: integer `1`, expected a string"},
      {R"({"request":{"identifier":"a"}})",
       [](const Command& c) { return refusal(command_argument(c, "request", read_request)); },
       "invalid args `request` for command `c`: missing field `title`"},
      {R"({"request":"a"})",
       [](const Command& c) { return refusal(command_argument(c, "request", read_request)); },
       R"(invalid args `request` for command `c`: invalid type: string "a", expected struct Request)"},
      // A missing key, also when the arguments are no object at all.
      {R"({"Text":"x","text ":"y"})",
       [](const Command& c) { return refusal(command_argument<std::string>(c, "text")); },
       "invalid args `text` for command `c`: command c missing required key text"},
      {R"(["x"])",
       [](const Command& c) { return refusal(command_argument<std::string>(c, "text")); },
       "invalid args `text` for command `c`: command c missing required key text"},
      {"null",
       [](const Command& c) { return refusal(command_argument(c, "request", read_request)); },
       "invalid args `request` for command `c`: command c missing required key request"},
  };
  for (const auto& c : cases) {
    // Streaming the arguments text labels which case failed.
    EXPECT_EQ(c.read(call("c", Json::parse(c.args))), c.text) << c.args;
  }
}

TEST(CommandArgument, NamesTheCommandAndKeyOfAMissingArgument) {
  // The command name appears twice in the expected text, once in the prefix and once in the
  // reason.
  const Command command = call("set_ui", Json::object());
  EXPECT_EQ(refusal(command_argument<std::string>(command, "ui")),
            "invalid args `ui` for command `set_ui`: command set_ui missing required key ui");
}

TEST(CommandArgument, RefusesABytesPayloadForEveryKind) {
  // A bytes payload carries no JSON arguments at all; the refusal text is the same whichever kind
  // of value is asked for, as the three reads below show.
  const Command command = Command::with_bytes_payload(
      "notify_schedule", "main", "https://app.murlo.example/", [](std::optional<Answer>) {});
  const std::string expected =
      "invalid args `request` for command `notify_schedule`: command notify_schedule expected a "
      "value for key request but the IPC call used a bytes payload";
  EXPECT_EQ(refusal(command_argument(command, "request", read_request)), expected);
  EXPECT_EQ(refusal(command_argument<std::string>(command, "request")), expected);
  EXPECT_EQ(refusal(command_argument<bool>(command, "request")), expected);
}

}  // namespace
}  // namespace murlo
