// A page's call of a command: the access check, the router, and the answer channel.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace murlo {
namespace {

// The page address that the grants below admit for window main. kRemotePage is the same window at
// another origin, and the refusal test shows it is turned away with the ACL text.
constexpr const char* kLocalPage = "murlo://localhost/index.html";
constexpr const char* kRemotePage = "https://app.murlo.example/inbox";

// "ping" and "later" for window main's embedded pages; "bar_show" for window bar's.
std::shared_ptr<AppConfig> tiny_config() {
  // Each grant names only a window, yet kRemotePage is refused for ping, so a grant also limits
  // the origin. unknown_to_router is granted but the router returns false for it, which lets a
  // call pass the access check and still end as "not found".
  auto config = std::make_shared<AppConfig>();
  Grant main_local;
  main_local.windows = {"main"};
  Grant bar_local;
  bar_local.windows = {"bar"};
  config->grants["ping"] = {main_local};
  config->grants["later"] = {main_local};
  config->grants["unknown_to_router"] = {main_local};
  config->grants["bar_show"] = {bar_local};
  return config;
}

// A router that answers by name and keeps "later" for the test to answer.
class CommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    AppDescription description;
    // Every call is recorded before the router decides, so seen also counts calls that are
    // declined or dropped. The refusal test relies on this to tell routed calls from refused ones.
    description.router = [this](Command command) {
      seen.push_back({command.name(), command.window(), command.page_url(), command.args(),
                      command.has_bytes_payload()});
      if (command.name() == "ping") {
        if (command.has_bytes_payload()) {
          // Answering a bytes call with the error text "bytes" lets
          // BytesPayloadReachesTheRouterMarked see from the reply alone that the flag arrived.
          command.answer(CommandError{"bytes"});
        } else if (command.args().contains("error")) {
          command.answer(CommandError{command.args()["error"].get<std::string>()});
        } else if (command.args().contains("text")) {
          // JsonText is passed on as written, so the reply keeps z before a. A parsed Json could
          // reorder the keys.
          command.answer(JsonText{R"({"z":1,"a":2})"});
        } else if (command.args().contains("drop")) {
          // dropped without an answer
        } else {
          // Without an n argument the answer is {"pong":0}, which the last check of the first test
          // expects.
          command.answer(Json{{"pong", command.args().value("n", 0)}});
        }
        return true;
      }
      if (command.name() == "later") {
        // Moving the command into kept leaves its channel open. The call stays pending until the
        // test answers the command or destroys it.
        kept.emplace(std::move(command));
        return true;
      }
      if (command.name() == "bar_show") {
        command.answer(Json());
        return true;
      }
      // Returning false without an answer makes the shell settle the call as "Command <name> not
      // found".
      return false;
    };
    ASSERT_TRUE(shell.build(std::move(description), tiny_config()));
  }

  struct Seen {
    std::string name, window, page;
    Json args;
    bool bytes;
  };
  HeadlessShell shell;
  std::vector<Seen> seen;
  // Resetting kept destroys an unanswered command, which declines it.
  std::optional<Command> kept;
};

TEST_F(CommandsTest, AdmittedCallsReachTheRouterAndSettleWithItsAnswer) {
  struct Case {
    Json args;
    bool ok;
    std::string text;
  };
  // In the drop case the router returns true but lets the command go unanswered. Its destruction
  // declines it, giving the same text as a router that returns false.
  const std::vector<Case> cases = {
      {Json{{"n", 3}}, true, R"({"pong":3})"},
      {Json{{"text", true}}, true, R"({"z":1,"a":2})"},  // the program's own key order stays
      {Json{{"error", "nope"}}, false, "nope"},
      {Json{{"drop", true}}, false, "Command ping not found"},  // dropped: declined
  };
  for (const Case& c : cases) {
    PendingReply reply = shell.call_command("main", kLocalPage, "ping", c.args);
    ASSERT_TRUE(reply.ready()) << c.args;
    EXPECT_EQ(reply.get().ok, c.ok) << c.args;
    EXPECT_EQ(reply.get().text, c.text) << c.args;
    // Each call fires its responder exactly once, whether it is answered, answered with an error,
    // or declined.
    EXPECT_EQ(reply.responder_calls(), 1) << c.args;
  }
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].name, "ping");
  EXPECT_EQ(seen[0].window, "main");
  EXPECT_EQ(seen[0].page, kLocalPage);
  EXPECT_EQ(seen[0].args, (Json{{"n", 3}}));
  // With no args given, n falls back to 0.
  EXPECT_EQ(shell.call_command("main", kLocalPage, "ping").get().json(), (Json{{"pong", 0}}));
}

TEST_F(CommandsTest, RefusalsUseTheShellsTextsAndNeverReachTheRouter) {
  struct Case {
    const char* window;
    const char* page;
    const char* name;
    const char* text;
    bool routed;
  };
  // The first four cases fail the access check: an ungranted name, another window, another origin,
  // and a name granted only to bar. Only unknown_to_router passes and reaches the router.
  const Case cases[] = {
      {"main", kLocalPage, "not_granted", "Command not_granted not allowed by ACL", false},
      {"bar", kLocalPage, "ping", "Command ping not allowed by ACL", false},    // other window
      {"main", kRemotePage, "ping", "Command ping not allowed by ACL", false},  // other origin
      {"main", kLocalPage, "bar_show", "Command bar_show not allowed by ACL", false},
      {"main", kLocalPage, "unknown_to_router", "Command unknown_to_router not found", true},
  };
  for (const Case& c : cases) {
    seen.clear();
    PendingReply reply = shell.call_command(c.window, c.page, c.name);
    ASSERT_TRUE(reply.ready()) << c.name;
    EXPECT_FALSE(reply.get().ok) << c.name;
    EXPECT_EQ(reply.get().text, c.text) << c.window << " " << c.name;
    EXPECT_EQ(seen.size(), c.routed ? 1u : 0u) << c.name;
  }
  // bar_show succeeds from bar's own page, so its refusal for main came from the window in the
  // grant.
  EXPECT_TRUE(shell.call_command("bar", "murlo://localhost/bar.html", "bar_show").get().ok);
}

TEST_F(CommandsTest, ALaterAnswerFromAnotherThreadSettlesTheCallOnce) {
  // The router keeps later, so the reply is still pending, and get on an unsettled reply throws
  // logic_error.
  PendingReply reply = shell.call_command("main", kLocalPage, "later", Json{{"x", 1}});
  EXPECT_FALSE(reply.ready());
  EXPECT_THROW(reply.get(), std::logic_error);
  ASSERT_TRUE(kept.has_value());
  // The channel moves with the command to another thread. The answer settles the call there, and
  // the second answer finds the channel used up.
  std::thread pool([command = std::move(*kept)]() mutable {
    command.answer(Json(true));
    command.answer(Json(false));  // the channel is used up: ignored
  });
  // Only a moved-from husk is left in kept, so resetting it declines nothing.
  kept.reset();
  // wait blocks until the other thread's answer arrives.
  const CommandReply& settled = reply.wait();
  pool.join();
  EXPECT_TRUE(settled.ok);
  EXPECT_EQ(settled.text, "true");
  EXPECT_EQ(reply.responder_calls(), 1);
}

TEST_F(CommandsTest, AKeptCommandDroppedUnansweredIsDeclined) {
  PendingReply reply = shell.call_command("main", kLocalPage, "later");
  ASSERT_TRUE(kept.has_value());
  // Destroying the unanswered command declines it at once, so the reply is ready without any
  // waiting.
  kept.reset();
  ASSERT_TRUE(reply.ready());
  EXPECT_EQ(reply.get().text, "Command later not found");
}

TEST_F(CommandsTest, BytesPayloadReachesTheRouterMarked) {
  // A bytes call reaches the router with null args and the bytes flag set.
  PendingReply reply = shell.call_command_with_bytes("main", kLocalPage, "ping");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].bytes);
  EXPECT_TRUE(seen[0].args.is_null());
  EXPECT_EQ(reply.get().text, "bytes");
}

TEST_F(CommandsTest, CallsAreRecordedAndBadAddressesAreTheTestsMistake) {
  (void)shell.call_command("main", kLocalPage, "ping", Json{{"n", 1}});
  auto calls = shell.records_of("command");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "main");
  EXPECT_EQ(calls[0].detail["command"], "ping");
  EXPECT_EQ(calls[0].detail["page"], kLocalPage);
  // A page address that cannot be parsed is thrown back as invalid_argument rather than refused,
  // because it is a mistake in the test itself.
  EXPECT_THROW((void)shell.call_command("main", "no address", "ping"), std::invalid_argument);
}

TEST(HeadlessCommandsWithoutBuild, EverythingIsRefusedWithoutGrants) {
  // An unbuilt shell has no grants, so the ACL refuses every call.
  HeadlessShell shell;
  EXPECT_EQ(shell.call_command("main", kLocalPage, "ping").get().text,
            "Command ping not allowed by ACL");
}

// ---- The command object on its own ----

struct Answers {
  std::vector<std::optional<Answer>> got;
  // Each answer is appended in turn, and nullopt stands for a decline.
  Command::Responder responder() {
    return [this](std::optional<Answer> answer) { got.push_back(std::move(answer)); };
  }
};

TEST(CommandObject, AnswersExactlyOnce) {
  Answers answers;
  Command command("c", "main", kLocalPage, Json::object(), answers.responder());
  EXPECT_FALSE(command.answered());
  command.answer(Json(1));
  EXPECT_TRUE(command.answered());
  // After the first answer, both a later answer and a decline are dropped.
  command.answer(Json(2));
  command.decline();
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(std::get<Json>(*answers.got[0]), Json(1));
}

TEST(CommandObject, DroppingOrOverwritingAnUnansweredCommandDeclinesIt) {
  Answers first, second;
  { Command command("c", "main", kLocalPage, Json::object(), first.responder()); }
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_FALSE(first.got[0].has_value());

  first.got.clear();
  Command target("a", "main", kLocalPage, Json::object(), first.responder());
  // Move assignment declines the overwritten command before taking over the new one, and the new
  // command's channel is left untouched.
  target = Command("b", "main", kLocalPage, Json::object(), second.responder());
  ASSERT_EQ(first.got.size(), 1u) << "the overwritten command was declined";
  EXPECT_FALSE(first.got[0].has_value());
  EXPECT_EQ(target.name(), "b");
  EXPECT_TRUE(second.got.empty());
}

TEST(CommandObject, MovingHandsOverTheChannel) {
  Answers answers;
  Command source("c", "main", kLocalPage, Json{{"k", 1}}, answers.responder());
  Command moved(std::move(source));
  // The moved-from command reports itself answered, so destroying it below sends nothing.
  EXPECT_TRUE(source.answered())
      << "the moved-from husk owes nothing";  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(moved.answered());
  EXPECT_EQ(moved.args(), (Json{{"k", 1}}));
  moved.answer(CommandError{"e"});
  { Command husk(std::move(source)); }  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(std::get<CommandError>(*answers.got[0]).message, "e");
}

}  // namespace
}  // namespace murlo
