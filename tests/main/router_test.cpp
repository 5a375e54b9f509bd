// Page commands end to end on the headless shell: the access check, the router, argument
// reading and exactly one answer.
#include "app_fixture.h"
#include "notify/notify.h"

namespace murlo::testing {
namespace {

// Each test gets a started app; call checks that every command is answered exactly once, whatever
// the outcome.
class RouterTest : public AppTest {
 protected:
  RouterTest() { start(); }

  CommandReply call(std::string_view window, std::string_view page, std::string_view name,
                    Json args = Json::object()) {
    auto reply = shell.call_command(window, page, name, std::move(args));
    CommandReply answer = reply.wait();
    // More or fewer than one responder call fails the test, tagged with the command name.
    EXPECT_EQ(reply.responder_calls(), 1) << name;
    return answer;
  }
};

TEST_F(RouterTest, NamesAreMatchedExactly) {
  // Case, a trailing space, a missing underscore and names not on the list all give the same ACL
  // refusal text.
  for (std::string name : {"Web_ready", "web_ready ", "webready", "debug_log", "no_such"}) {
    CommandReply reply = call("main", kWebPage, name);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "Command " + name + " not allowed by ACL");
  }
  // Handed to the router directly, such names are declined.
  for (std::string name : {"Web_ready", "debug_log", "emit"}) {
    bool declined = false;
    // The responder records a decline when it is called with no answer, and route_command returns
    // false for these names.
    Command command(name, "main", std::string(kWebPage), Json::object(),
                    [&](std::optional<Answer> answer) { declined = !answer.has_value(); });
    EXPECT_FALSE(route_command(*app, std::move(command))) << name;
    EXPECT_TRUE(declined) << name;
  }
}

TEST_F(RouterTest, WhoMayCallWhat) {
  struct Case {
    std::string window;
    std::string page;
    std::string command;
    bool admitted;
  };
  // A command is admitted only for its listed window and page. https on the app host is admitted;
  // http or another host is refused. A bar command from the web page is refused.
  const std::vector<Case> cases = {
      {"main", std::string(kBootPage), "boot_state", true},
      {"main", std::string(kWebPage), "boot_state", false},
      {"main", std::string(kWebPage), "bar_submit", false},
      {"main", std::string(kWebPage), "desktop_info", true},
      {"main", "https://app.murlo.test/", "show_main", true},
      {"main", "http://app.murlo.test/", "show_main", false},
      {"main", "https://evil.example/", "show_main", false},
      {"main", std::string(kWebPage), "listen", false},
      {"bar", std::string(kBarPage), "bar_state", true},
      {"bar", std::string(kBarPage), "bar_no_recording", true},
      {"main", std::string(kWebPage), "bar_no_recording", false},
      {"bar", std::string(kBarPage), "set_ui", false},
      {"toast", "murlo://localhost/toast.html", "bar_state", false},
  };
  for (const Case& c : cases) {
    // Every case sends the same ui argument, so an admitted command's error would show in
    // reply.text.
    CommandReply reply = call(c.window, c.page, c.command, {{"ui", Json::object()}});
    if (c.admitted) {
      EXPECT_TRUE(reply.ok) << c.command << " from " << c.page << ": " << reply.text;
    } else {
      EXPECT_EQ(reply.text, "Command " + c.command + " not allowed by ACL") << c.page;
    }
  }
}

TEST_F(RouterTest, ArgumentErrorsNameTheKeyAndChangeNothing) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each error names the command, the key and the reason: a missing key, a wrong type with the
  // value shown, or a missing field inside an object.
  const std::vector<Case> cases = {
      {"set_ui", Json::object(),
       "invalid args `ui` for command `set_ui`: command set_ui missing required key ui"},
      {"set_autostart",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", "
       "expected a boolean"},
      {"set_shortcut", Json::object(),
       "invalid args `action` for command `set_shortcut`: command set_shortcut missing required "
       "key action"},
      {"set_shortcut",
       {{"action", "text"}},
       "invalid args `accelerator` for command `set_shortcut`: command set_shortcut missing "
       "required key accelerator"},
      {"set_ui",
       {{"ui", {{"theme", 5}}}},
       "invalid args `ui` for command `set_ui`: invalid type: integer `5`, expected a string"},
      {"capture_result",
       {{"result", {{"id", "x"}}}},
       "invalid args `result` for command `capture_result`: missing field `ok`"},
      {"open_external",
       {{"url", nullptr}},
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    CommandReply reply = call("main", kWebPage, c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.text, c.error);
  }
  // set_autostart got the string "true" and was refused, so start at login stays off.
  EXPECT_FALSE(shell.login_start());

  // A bytes payload where a keyed value is needed gets its own error naming the key.
  auto bytes = shell.call_command_with_bytes("bar", kBarPage, "bar_submit");
  EXPECT_EQ(bytes.wait().text,
            "invalid args `text` for command `bar_submit`: command bar_submit expected a value for "
            "key text but the IPC call used a bytes payload");
}

TEST_F(RouterTest, ExtraKeysChangeNothing) {
  // Unknown keys are ignored, and the known ones still take effect.
  EXPECT_EQ(call_ok("main", kWebPage, "set_autostart", {{"enabled", true}, {"also", 1}}),
            Json(true));
  EXPECT_EQ(call_ok("main", kWebPage, "get_autostart", {{"x", "y"}}), Json(true));
}

TEST_F(RouterTest, NotificationCommandsAnswerAsThisPlatformDoes) {
  // On this platform these commands give fixed answers: false, null, "unsupported" or an empty
  // list.
  EXPECT_EQ(call_ok("main", kWebPage, "notify_open_settings"), Json(false));
  EXPECT_EQ(call_ok("main", kWebPage, "notify_take_response"), Json(nullptr));
  EXPECT_EQ(call_ok("main", kWebPage, "notify_permission"), Json("unsupported"));
  EXPECT_EQ(call_ok("main", kWebPage, "notify_request_permission"), Json("unsupported"));
  EXPECT_EQ(call_ok("main", kWebPage, "notify_list"), Json::array());
  EXPECT_EQ(call_ok("main", kWebPage, "notify_cancel", {{"identifiers", Json::array()}}),
            Json(false));
  CommandReply schedule =
      call("main", kWebPage, "notify_schedule", {{"request", {{"identifier", "a"}}}});
  // Argument reading still runs first, so a request with no title is refused with the field named.
  EXPECT_EQ(schedule.text,
            "invalid args `request` for command `notify_schedule`: missing field `title`");
}

}  // namespace
}  // namespace murlo::testing
