/*
 * Tests the notification commands on an App built over a headless shell, with no configuration, a
 * fixed wall clock and a task runtime. Each test either leaves app.notifications unset, so the
 * commands answer as a platform without a notification facility, or installs Facility, a fake that
 * records calls and can be held at a gate or made to throw. Replies builds commands whose
 * responder resolves a shared future with the first answer and counts every answer, so a test can
 * wait for the answer and also check that a command answered once. run() hands a body to the task
 * runtime the way the router does and waits up to 30 s. PendingResponse covers the process-wide
 * response slot and empties it before and after each test, because the slot outlives any fixture.
 */
#include "notify/notify.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/task_runtime.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace murlo {
namespace {

using std::chrono::seconds;

// How a command was answered, as the page would see it.
struct Outcome {
  // Set when the responder got no answer at all (nullopt), as opposed to a value or an error.
  bool declined = false;
  bool error = false;
  std::string text;  // the answer as compact JSON text, or the error text
  // The thread the responder ran on, used to check that answers come from the pool and not from
  // the test thread.
  std::thread::id thread;
};

// Builds commands whose answers the test can wait for, and counts every answer.
class Replies {
 public:
  // Shared by the responder closure and the test. A shared_future lets several waits read the same
  // outcome.
  struct Slot {
    std::promise<Outcome> promise;
    // This default initializer uses promise, so promise must stay declared before future.
    std::shared_future<Outcome> future = promise.get_future().share();
    // Counts every responder call. A second answer raises the count while the future keeps the
    // first one.
    std::atomic<int> calls{0};
  };

  // A command from main with a fixed origin. The responder holds slot by shared_ptr, so the slot
  // lives as long as the command.
  static std::pair<Command, std::shared_ptr<Slot>> command(std::string name,
                                                           Json args = Json::object()) {
    auto slot = std::make_shared<Slot>();
    Command built(std::move(name), "main", "https://app.murlo.example/", std::move(args),
                  [slot](std::optional<Answer> answer) { settle(*slot, std::move(answer)); });
    return {std::move(built), slot};
  }

  // Same as command(), but the command carries a bytes payload instead of JSON arguments.
  static std::pair<Command, std::shared_ptr<Slot>> bytes_command(std::string name) {
    auto slot = std::make_shared<Slot>();
    Command built = Command::with_bytes_payload(
        std::move(name), "main", "https://app.murlo.example/",
        [slot](std::optional<Answer> answer) { settle(*slot, std::move(answer)); });
    return {std::move(built), slot};
  }

 private:
  // Maps the answer: nullopt becomes declined, Json becomes its compact dump(), JsonText is kept
  // as is, and anything else is taken as a CommandError and marked error.
  static void settle(Slot& slot, std::optional<Answer> answer) {
    Outcome outcome;
    outcome.thread = std::this_thread::get_id();
    if (!answer) {
      outcome.declined = true;
    } else if (const auto* value = std::get_if<Json>(&*answer)) {
      outcome.text = value->dump();
    } else if (const auto* text = std::get_if<JsonText>(&*answer)) {
      outcome.text = text->text;
    } else {
      outcome.error = true;
      outcome.text = std::get<CommandError>(*answer).message;
    }
    // fetch_add returns the earlier count, so only the first call sets the promise; setting a
    // std::promise twice would throw.
    if (slot.calls.fetch_add(1) == 0) slot.promise.set_value(std::move(outcome));
  }
};

// On timeout the EXPECT fails, but get() still blocks until an answer comes. The reference points
// into shared state, so the caller must keep slot alive.
const Outcome& wait(const std::shared_ptr<Replies::Slot>& slot) {
  EXPECT_EQ(slot->future.wait_for(seconds(30)), std::future_status::ready);
  return slot->future.get();
}

// Notification operations that record their calls; each can be held at a gate or made to fail.
struct Facility {
  // Guards the counters and the recorded vectors, which pool threads write to.
  std::mutex mutex;
  std::vector<std::pair<Request, double>> scheduled;
  std::vector<std::vector<std::string>> cancelled;
  int lists = 0;
  int permissions = 0;
  int permission_requests = 0;
  bool fail = false;
  std::shared_future<void> gate;  // valid: every operation waits for it

  std::string permission_text = "unsupported";
  bool schedule_answer = false;
  bool cancel_answer = false;
  std::vector<Request> listed;

  // Counts the call under the lock, then waits at the gate outside the lock so that other
  // operations can still record while this one is held. It throws only after the gate opens.
  void enter(int& counter) {
    {
      std::lock_guard hold(mutex);
      ++counter;
    }
    if (gate.valid()) gate.wait();
    if (fail) throw std::runtime_error("the facility failed");
  }

  // Every operation captures this, so the Facility must outlive every command that uses them.
  std::shared_ptr<const NotificationOperations> operations() {
    auto ops = std::make_shared<NotificationOperations>();
    ops->notification_permission = [this] {
      enter(permissions);
      return permission_text;
    };
    ops->request_notification_permission = [this] {
      enter(permission_requests);
      return permission_text;
    };
    // Records the request and the now it was judged by before entering the gate, so a held or
    // failing call still leaves its record. The throwaway counter is used because scheduled
    // already counts these calls.
    ops->schedule_notification = [this](Request request, double now_ms) {
      {
        std::lock_guard hold(mutex);
        scheduled.emplace_back(std::move(request), now_ms);
      }
      int ignored = 0;
      enter(ignored);
      return schedule_answer;
    };
    // Records the identifiers before entering the gate, as schedule does.
    ops->cancel_notifications = [this](std::vector<std::string> identifiers) {
      {
        std::lock_guard hold(mutex);
        cancelled.push_back(std::move(identifiers));
      }
      int ignored = 0;
      enter(ignored);
      return cancel_answer;
    };
    ops->list_notifications = [this] {
      enter(lists);
      return listed;
    };
    return ops;
  }
};

// Fixed wall clock: 2025-01-01 00:00:00.123456789 UTC; `now` is its whole milliseconds.
constexpr std::int64_t kWallNs = 1'735'689'600'123'456'789;
// kWallNs truncated to milliseconds: …600123456789 ns gives …600123 ms.
constexpr double kNowMs = 1'735'689'600'123.0;

// Builds a request argument for notify_schedule. data is a JSON text carried as a string, and the
// trigger is a date in milliseconds.
Json request_json(double date, std::string identifier = "a") {
  return Json{{"identifier", identifier},
              {"title", "Stand-up"},
              {"body", "in five minutes"},
              {"data", R"({"room":4})"},
              {"trigger", {{"type", "date"}, {"date", date}}}};
}

class NotifyCommands : public testing::Test {
 protected:
  NotifyCommands() : app(shell, nullptr) {
    shell.set_wall_clock_ns(kWallNs);
    // One worker, which the held-operation test relies on.
    app.tasks = std::make_shared<TaskRuntime>(1, 4);
    app.state = std::make_shared<AppState>();
  }
  ~NotifyCommands() override {
    app.tasks.reset();  // every command has answered before the shell goes
  }

  // Without this call, app.notifications stays unset and every command answers as a platform
  // without a facility.
  void use_facility() { app.notifications = facility.operations(); }

  // Routes an asynchronous body the way the router does and waits for its answer.
  Outcome run(void (*body)(App&, Command), std::string name, Json args = Json::object()) {
    auto [command, slot] = Replies::command(std::move(name), std::move(args));
    hand_to_task_runtime(app, body, std::move(command));
    Outcome outcome = wait(slot);
    // Each command must answer exactly once.
    EXPECT_EQ(slot->calls.load(), 1);
    return outcome;
  }

  HeadlessShell shell;
  App app;
  Facility facility;
};

// ---- This platform's answers ------------------------------------------------------------------

TEST_F(NotifyCommands, AnswerAsAPlatformWithoutANotificationFacility) {
  EXPECT_EQ(run(notify_permission, "notify_permission").text, R"("unsupported")");
  EXPECT_EQ(run(notify_request_permission, "notify_request_permission").text, R"("unsupported")");
  EXPECT_EQ(
      run(notify_schedule, "notify_schedule", {{"request", request_json(kNowMs + 86'400'000)}})
          .text,
      "false");
  EXPECT_EQ(run(notify_cancel, "notify_cancel", {{"identifiers", {"a", "b"}}}).text, "false");
  EXPECT_EQ(run(notify_list, "notify_list").text, "[]");

  // These two commands are called directly rather than through the task runtime, and they still
  // answer through the responder.
  auto [settings, settings_reply] = Replies::command("notify_open_settings");
  notify_open_settings(std::move(settings));
  EXPECT_EQ(wait(settings_reply).text, "false");  // a boolean, never null
  auto [take, take_reply] = Replies::command("notify_take_response");
  notify_take_response(std::move(take));
  EXPECT_EQ(wait(take_reply).text, "null");
}

// ---- The run-time ----------------------------------------------------------------------------

TEST_F(NotifyCommands, AsynchronousCommandsReturnAtOnceAndAnswerFromThePool) {
  use_facility();
  std::promise<void> open;
  facility.gate = open.get_future().share();
  struct Started {
    void (*body)(App&, Command);
    const char* name;
    Json args;
    std::shared_ptr<Replies::Slot> slot;
  };
  std::vector<Started> started = {
      {notify_permission, "notify_permission", Json::object(), nullptr},
      {notify_request_permission, "notify_request_permission", Json::object(), nullptr},
      {notify_schedule, "notify_schedule", {{"request", request_json(kNowMs + 1)}}, nullptr},
      {notify_cancel, "notify_cancel", {{"identifiers", Json::array()}}, nullptr},
      {notify_list, "notify_list", Json::object(), nullptr},
  };
  // Five commands are queued while every facility operation is held closed at the gate.
  for (auto& s : started) {
    auto [command, slot] = Replies::command(s.name, s.args);
    s.slot = slot;
    hand_to_task_runtime(app, s.body, std::move(command));
  }
  // Every platform operation is held, yet the UI thread has its hand back and nobody answered.
  for (const auto& s : started) {
    // wait_for(0) only polls; timeout means the command has not answered yet.
    EXPECT_EQ(s.slot->future.wait_for(seconds(0)), std::future_status::timeout) << s.name;
  }
  open.set_value();
  for (const auto& s : started) {
    const Outcome& outcome = wait(s.slot);
    // The answer came from a pool thread, not from the thread that handed the command over.
    EXPECT_NE(outcome.thread, std::this_thread::get_id()) << s.name;
    EXPECT_EQ(s.slot->calls.load(), 1) << s.name;
  }
}

// With one worker, commands held in their platform operations leave the worker free.
TEST_F(NotifyCommands, AHeldPlatformOperationDoesNotHoldTheWorker) {
  use_facility();
  std::promise<void> open;
  facility.gate = open.get_future().share();
  auto [first, first_reply] =
      Replies::command("notify_schedule", {{"request", request_json(kNowMs + 1)}});
  auto [second, second_reply] = Replies::command("notify_cancel", {{"identifiers", {"x"}}});
  hand_to_task_runtime(app, notify_schedule, std::move(first));
  hand_to_task_runtime(app, notify_cancel, std::move(second));
  // This one never reaches the facility: it is refused on the worker while the others wait.
  auto [third, third_reply] = Replies::command("notify_schedule", Json::object());
  hand_to_task_runtime(app, notify_schedule, std::move(third));
  EXPECT_TRUE(wait(third_reply).error);
  EXPECT_EQ(first_reply->future.wait_for(seconds(0)), std::future_status::timeout);
  open.set_value();
  // schedule_answer and cancel_answer default to false, so both answer "false" once the gate
  // opens.
  EXPECT_EQ(wait(first_reply).text, "false");
  EXPECT_EQ(wait(second_reply).text, "false");
}

// ---- notify_schedule ---------------------------------------------------------------------------

TEST_F(NotifyCommands, ScheduleCallsThePlatformOnceWithTheRequestAndTheNowItWasJudgedBy) {
  use_facility();
  facility.schedule_answer = true;
  const double tomorrow = kNowMs + 86'400'000;
  EXPECT_EQ(run(notify_schedule, "notify_schedule", {{"request", request_json(tomorrow)}}).text,
            "true");
  ASSERT_EQ(facility.scheduled.size(), 1u);
  const auto& [request, now] = facility.scheduled[0];
  // The request reaches the platform field for field; the data text passes through unchanged.
  EXPECT_EQ(request, (Request{"a", "Stand-up", "in five minutes", R"({"room":4})",
                              Trigger{Trigger::Date{tomorrow}}}));
  EXPECT_EQ(now, kNowMs);  // whole milliseconds of the wall clock
}

TEST_F(NotifyCommands, ScheduleJudgesADateAgainstTheWallClockInWholeMilliseconds) {
  use_facility();
  // kWallNs lies 0.456789 ms past kNowMs: a date within that fraction is still in the future.
  EXPECT_EQ(run(notify_schedule, "notify_schedule", {{"request", request_json(kNowMs)}}).text,
            "false");
  // A date equal to now counts as past and is refused before the platform is called.
  EXPECT_TRUE(facility.scheduled.empty());
  EXPECT_EQ(
      run(notify_schedule, "notify_schedule", {{"request", request_json(kNowMs + 0.25)}}).text,
      "false");  // the platform's own answer
  ASSERT_EQ(facility.scheduled.size(), 1u);
  EXPECT_EQ(facility.scheduled[0].second, kNowMs);
}

// -1'500'000 ns is -1.5 ms before 1970. now is clamped to 0, so date 0 is past and date 1 is in
// the future.
TEST_F(NotifyCommands, ScheduleTakesNowAsZeroWhenTheClockIsBefore1970) {
  use_facility();
  shell.set_wall_clock_ns(-1'500'000);
  EXPECT_EQ(run(notify_schedule, "notify_schedule", {{"request", request_json(0)}}).text, "false");
  EXPECT_TRUE(facility.scheduled.empty());
  run(notify_schedule, "notify_schedule", {{"request", request_json(1)}});
  ASSERT_EQ(facility.scheduled.size(), 1u);
  EXPECT_EQ(facility.scheduled[0].second, 0.0);
}

TEST_F(NotifyCommands, ScheduleAnswersFalseForAnInvalidRequestWithoutCallingThePlatform) {
  use_facility();
  facility.schedule_answer = true;
  Json daily = request_json(0);
  daily["trigger"] = {{"type", "daily"}, {"hour", 24}, {"minute", 0}};
  // A 201-character identifier, an empty identifier, a date 1 ms in the past and a daily trigger
  // at hour 24 each answer plain false, not an error.
  for (const Json& request : {request_json(kNowMs + 1, std::string(201, 'x')),
                              request_json(kNowMs + 1, ""), request_json(kNowMs - 1), daily}) {
    EXPECT_EQ(run(notify_schedule, "notify_schedule", {{"request", request}}).text, "false")
        << request;
  }
  EXPECT_TRUE(facility.scheduled.empty());
}

// Arguments that cannot be parsed give an error answer naming the argument and the command, unlike
// valid but refused requests, which answer false.
TEST_F(NotifyCommands, ScheduleRejectsArgumentsItCannotReadWithoutCallingThePlatform) {
  use_facility();
  struct Case {
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {{{"request", {{"identifier", "a"}}}},
       "invalid args `request` for command `notify_schedule`: missing field `title`"},
      {{{"request", {{"identifier", "a"}, {"title", "t"}, {"body", "b"}, {"data", ""}}}},
       "invalid args `request` for command `notify_schedule`: missing field `trigger`"},
      {Json::object(),
       "invalid args `request` for command `notify_schedule`: command notify_schedule missing "
       "required key request"},
      {{{"request",
         {{"identifier", "a"},
          {"title", "t"},
          {"body", "b"},
          {"data", ""},
          {"trigger", {{"type", "yearly"}}}}}},
       "invalid args `request` for command `notify_schedule`: unknown variant `yearly`, expected "
       "one of `date`, `daily`, `weekly`"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(notify_schedule, "notify_schedule", c.args);
    EXPECT_TRUE(outcome.error) << c.args;
    EXPECT_EQ(outcome.text, c.text);
  }
  // A bytes payload where a value is needed is also an error answer, with its own message.
  auto [bytes, bytes_reply] = Replies::bytes_command("notify_schedule");
  hand_to_task_runtime(app, notify_schedule, std::move(bytes));
  EXPECT_EQ(wait(bytes_reply).text,
            "invalid args `request` for command `notify_schedule`: command notify_schedule "
            "expected a value for key request but the IPC call used a bytes payload");
  EXPECT_TRUE(facility.scheduled.empty());
}

// ---- notify_cancel -----------------------------------------------------------------------------

TEST_F(NotifyCommands, CancelHandsTheListOverUncheckedAndAnswersThePlatform) {
  use_facility();
  // Even an empty list is handed to the platform, which answers false by default.
  EXPECT_EQ(run(notify_cancel, "notify_cancel", {{"identifiers", Json::array()}}).text, "false");
  facility.cancel_answer = true;
  // 5000 long strings, an empty string and a non-ASCII string all pass unchecked, and the extra
  // "other" key is ignored.
  std::vector<std::string> many(5000, std::string(300, 'x'));
  many.push_back("");
  many.push_back("\xC3\xA9 ");
  EXPECT_EQ(run(notify_cancel, "notify_cancel", {{"identifiers", many}, {"other", 1}}).text,
            "true");
  ASSERT_EQ(facility.cancelled.size(), 2u);
  EXPECT_TRUE(facility.cancelled[0].empty());
  EXPECT_EQ(facility.cancelled[1], many);
}

TEST_F(NotifyCommands, CancelRejectsAnythingButAListOfTexts) {
  use_facility();
  // A non-array, an array holding a number and a missing key each give an error answer, and
  // nothing reaches the platform.
  const std::pair<Json, const char*> cases[] = {
      {{{"identifiers", 5}},
       "invalid args `identifiers` for command `notify_cancel`: invalid type: integer `5`, "
       "expected a sequence"},
      {{{"identifiers", {"a", 1}}},
       "invalid args `identifiers` for command `notify_cancel`: invalid type: integer `1`, "
       "expected a string"},
      {{{"ids", {"a"}}},
       "invalid args `identifiers` for command `notify_cancel`: command notify_cancel missing "
       "required key identifiers"},
  };
  for (const auto& [args, text] : cases) {
    const Outcome outcome = run(notify_cancel, "notify_cancel", args);
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(outcome.text, text);
  }
  EXPECT_TRUE(facility.cancelled.empty());
}

// ---- Platform answers and failures -------------------------------------------------------------

TEST_F(NotifyCommands, PassOnWhatThePlatformAnswers) {
  use_facility();
  facility.permission_text = "granted";
  facility.listed = {
      Request{"a", "t", "b", "", Trigger{Trigger::Daily{7, 30}}},
      Request{"w", "", "", "\"", Trigger{Trigger::Weekly{1, 9, 0}}},
  };
  EXPECT_EQ(run(notify_permission, "notify_permission").text, R"("granted")");
  EXPECT_EQ(run(notify_request_permission, "notify_request_permission").text, R"("granted")");
  // Array arguments are ignored. The list answer is exactly request_list_to_json_text of what the
  // platform listed.
  EXPECT_EQ(run(notify_list, "notify_list", Json::array({1})).text,
            request_list_to_json_text(facility.listed));
  // Each platform operation was called exactly once.
  EXPECT_EQ(facility.permissions, 1);
  EXPECT_EQ(facility.permission_requests, 1);
  EXPECT_EQ(facility.lists, 1);
}

TEST_F(NotifyCommands, APlatformOperationThatFailsGivesTheFallbackAnswer) {
  use_facility();
  // Every operation throws after its call is counted, which overrides the success answers set
  // below.
  facility.fail = true;
  facility.permission_text = "granted";
  facility.schedule_answer = true;
  facility.cancel_answer = true;
  facility.listed = {Request{"a", "t", "b", "", Trigger{Trigger::Daily{7, 30}}}};
  // A thrown failure gives the fallback: "unsupported" for permissions, false for schedule and
  // cancel, and an empty list, never an error answer.
  EXPECT_EQ(run(notify_permission, "notify_permission").text, R"("unsupported")");
  EXPECT_EQ(run(notify_request_permission, "notify_request_permission").text, R"("unsupported")");
  const Outcome scheduled =
      run(notify_schedule, "notify_schedule", {{"request", request_json(kNowMs + 1)}});
  EXPECT_FALSE(scheduled.error);
  EXPECT_EQ(scheduled.text, "false");
  EXPECT_EQ(run(notify_cancel, "notify_cancel", {{"identifiers", {"a"}}}).text, "false");
  EXPECT_EQ(run(notify_list, "notify_list").text, "[]");
}

// Commands without arguments ignore whatever came instead, even raw bytes.
TEST_F(NotifyCommands, CommandsWithoutArgumentsIgnoreTheirArguments) {
  auto [list, list_reply] = Replies::bytes_command("notify_list");
  hand_to_task_runtime(app, notify_list, std::move(list));
  EXPECT_EQ(wait(list_reply).text, "[]");
  EXPECT_EQ(run(notify_permission, "notify_permission", "text").text, R"("unsupported")");
  auto [settings, settings_reply] = Replies::bytes_command("notify_open_settings");
  notify_open_settings(std::move(settings));
  EXPECT_EQ(wait(settings_reply).text, "false");
}

// ---- The pending response ---------------------------------------------------------------------

class PendingResponse : public NotifyCommands {
 protected:
  // The slot is process-wide, so it is emptied first. Main is created hidden with its page ready,
  // so a delivery has to show it.
  PendingResponse() {
    drain();
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    (void)shell.create_window(main);
    (void)shell.hide_window("main");
    app.state->page_ready = true;
  }
  ~PendingResponse() override { drain(); }

  // Empties the process-wide slot, answering what it held (null when empty).
  static std::string take() {
    auto [command, reply] = Replies::command("notify_take_response");
    notify_take_response(std::move(command));
    return wait(reply).text;
  }
  // Takes and discards whatever the slot holds.
  static void drain() { take(); }

  // Counts how many times any window was shown.
  std::size_t shows() { return shell.records_of("show_window").size(); }

  // The script expected in main: the delivered value's JSON inside a dispatch call that runs only
  // if the bridge object exists.
  static std::string script(std::string_view json) {
    return "window.__murloDesktop && window.__murloDesktop.dispatch('notification_response', " +
           std::string(json) + ");";
  }
};

TEST_F(PendingResponse, TakeAnswersTheValueOnceAndThenNull) {
  put_pending_response_for_test(Json{{"action", "open"}, {"id", "a"}});
  EXPECT_EQ(take(), R"({"action":"open","id":"a"})");
  // Taking empties the slot, so the second take answers null.
  EXPECT_EQ(take(), "null");
}

// A stored null differs from an empty slot. take answers "null" in both cases, but a delivery
// shows main and dispatches only when null was stored.
TEST_F(PendingResponse, AStoredNullIsAValue) {
  put_pending_response_for_test(nullptr);
  EXPECT_EQ(take(), "null");
  deliver_pending_response(app);  // the slot is empty now: nothing to show
  EXPECT_EQ(shows(), 0u);

  put_pending_response_for_test(nullptr);
  deliver_pending_response(app);
  EXPECT_EQ(shows(), 1u);
  EXPECT_EQ(shell.scripts("main"), std::vector<std::string>{script("null")});
}

TEST_F(PendingResponse, DeliveryWithAnEmptySlotDoesNotShowTheMainWindow) {
  deliver_pending_response(app);
  EXPECT_EQ(shows(), 0u);
  EXPECT_TRUE(shell.records_of("focus_window").empty());
  EXPECT_FALSE(shell.visible("main"));
  EXPECT_TRUE(shell.scripts("main").empty());
}

TEST_F(PendingResponse, AReadyPageGetsTheValueAndTheSlotEmpties) {
  // Delivery has to restore the minimized window as well as show and focus it.
  shell.set_minimized("main", true);
  put_pending_response_for_test(Json{{"id", "a"}, {"text", "line\n\"quoted\""}});
  deliver_pending_response(app);
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_FALSE(shell.window("main")->minimized);
  EXPECT_EQ(shell.focused_window(), "main");
  EXPECT_EQ(shell.scripts("main"),
            std::vector<std::string>{script(R"({"id":"a","text":"line\n\"quoted\""})")});
  EXPECT_EQ(take(), "null");
}

TEST_F(PendingResponse, AValueThatCannotBeDispatchedGoesBackIntoTheSlot) {
  // The page is not ready: main is still shown, nothing is evaluated, the value waits.
  app.state->page_ready = false;
  put_pending_response_for_test(Json::array({1, 2}));
  deliver_pending_response(app);
  EXPECT_EQ(shows(), 1u);
  EXPECT_TRUE(shell.scripts("main").empty());

  // Ready now: the next delivery hands it over.
  app.state->page_ready = true;
  deliver_pending_response(app);
  EXPECT_EQ(shows(), 2u);
  EXPECT_EQ(shell.scripts("main"), std::vector<std::string>{script("[1,2]")});
  EXPECT_EQ(take(), "null");
}

TEST_F(PendingResponse, WithoutAMainWindowTheValueWaitsForTheNextTake) {
  // The close succeeds here, so main no longer exists. Delivery runs no script, and the value
  // stays for the next take.
  ASSERT_TRUE(shell.request_close("main"));
  put_pending_response_for_test("tapped");
  deliver_pending_response(app);
  EXPECT_TRUE(shell.records_of("script").empty());
  EXPECT_EQ(take(), R"("tapped")");
}

TEST_F(PendingResponse, AFailedEvaluationStillConsumesTheValue) {
  // Running the script fails, yet main is shown once and the slot still empties.
  shell.inject_failure(HeadlessOp::RunScriptInPage, "page gone");
  put_pending_response_for_test(5);
  deliver_pending_response(app);
  EXPECT_EQ(shows(), 1u);
  EXPECT_EQ(take(), "null");
}

}  // namespace
}  // namespace murlo
