/*
 * Answers the web application's notification commands. The permission, schedule, cancel and list
 * bodies run their operation on app.tasks' blocking pool and answer the command when it completes;
 * when the operation gives no value, the answer falls back to "unsupported", false or an empty
 * list. The operations come from app.notifications when it is set, and otherwise from one shared
 * set of this platform's operations. A single guarded slot holds a response waiting for the web
 * application, and deliver_pending_response takes it out and either dispatches it to the main
 * window's page or puts it back.
 */
#include "notify/notify.h"

#include <optional>
#include <utility>

#include "app/command_args.h"
#include "app/task_runtime.h"
#include "main_window/main_window.h"
#include "outbox/delivery.h"
#include "state/app_state.h"
#include "support/guarded.h"

namespace murlo {

namespace {

// The one response waiting for the web application. Held only for one take or one put: no
// window work and no other lock under it.
Guarded<std::optional<Json>> PENDING_RESPONSE;

// Moving the value out leaves the slot empty, so a held response is handed over at most once; a
// poisoned slot reads as empty and is left as it is.
std::optional<Json> take_pending_response() {
  auto slot = PENDING_RESPONSE.lock();
  // Nothing that can fail runs under this lock, but a poisoned slot is not to be trusted.
  if (slot.poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

// Replaces any value already held; on a poisoned slot the value is dropped.
void put_pending_response(Json value) {
  auto slot = PENDING_RESPONSE.lock();
  if (slot.poisoned()) return;
  *slot = std::move(value);
}

// Built once, on the first call without app.notifications, and shared by every later such call.
std::shared_ptr<const NotificationOperations> operations(App& app) {
  if (app.notifications) return app.notifications;
  static const auto own = std::make_shared<const NotificationOperations>();
  return own;
}

// Only the error's message reaches the command's error answer.
void reject(Command& command, Error error) {
  command.answer(CommandError{std::move(error.message)});
}

// The permission commands differ only in the operation they ask.
void ask_permission(App& app, Command command,
                    std::function<std::string()> NotificationOperations::*operation) {
  // The shared pointer is captured by value, so the operations stay alive for as long as the
  // blocking task runs.
  auto ops = operations(app);
  app.tasks->run_blocking(
      [ops, operation] { return ((*ops).*operation)(); },
      [command = std::move(command)](std::optional<std::string> permission) mutable {
        // When the operation gives no value, the answer is NOTIFICATION_UNSUPPORTED.
        command.answer(Json(permission.value_or(NOTIFICATION_UNSUPPORTED)));
      });
}

}  // namespace

std::string platform_notification_permission() {
  return NOTIFICATION_UNSUPPORTED;
}
std::string platform_request_notification_permission() {
  return NOTIFICATION_UNSUPPORTED;
}
bool platform_schedule_notification(Request /*request*/, double /*now_ms*/) {
  return false;
}
bool platform_cancel_notifications(std::vector<std::string> /*identifiers*/) {
  return false;
}
std::vector<Request> platform_list_notifications() {
  return {};
}

// Integer division truncates to whole milliseconds before the conversion:
// 1'700'000'000'123'456'789 ns gives 1'700'000'000'123.0, and a zero or negative clock gives 0.
double notification_now_ms(Shell& shell) {
  const std::int64_t ns = shell.wall_clock_ns();
  return ns <= 0 ? 0.0 : static_cast<double>(ns / 1'000'000);
}

void notify_permission(App& app, Command command) {
  ask_permission(app, std::move(command), &NotificationOperations::notification_permission);
}

void notify_request_permission(App& app, Command command) {
  ask_permission(app, std::move(command), &NotificationOperations::request_notification_permission);
}

void notify_schedule(App& app, Command command) {
  // A missing or malformed request answers with the reader's error, not with false.
  auto request = command_argument(command, "request", read_request);
  if (!request) return reject(command, std::move(request.error()));
  // Read once, after the request: the platform gets the very value the request was judged by.
  const double now_ms = notification_now_ms(app.shell);
  // A request outside the limits, or with a date not after now_ms, answers false without reaching
  // the platform.
  if (!validate_request(*request, now_ms)) return command.answer(Json(false));
  auto ops = operations(app);
  app.tasks->run_blocking(
      [ops, request = std::move(*request), now_ms]() mutable {
        return ops->schedule_notification(std::move(request), now_ms);
      },
      [command = std::move(command)](std::optional<bool> scheduled) mutable {
        // When the operation gives no value, the answer is false.
        command.answer(Json(scheduled.value_or(false)));
      });
}

void notify_cancel(App& app, Command command) {
  auto identifiers = command_argument<std::vector<std::string>>(command, "identifiers");
  if (!identifiers) return reject(command, std::move(identifiers.error()));
  auto ops = operations(app);
  app.tasks->run_blocking(
      [ops, identifiers = std::move(*identifiers)]() mutable {
        return ops->cancel_notifications(std::move(identifiers));
      },
      [command = std::move(command)](std::optional<bool> cancelled) mutable {
        command.answer(Json(cancelled.value_or(false)));
      });
}

void notify_list(App& app, Command command) {
  auto ops = operations(app);
  app.tasks->run_blocking(
      [ops] { return ops->list_notifications(); },
      [command = std::move(command)](std::optional<std::vector<Request>> requests) mutable {
        // The answer is the text that request_list_to_json_text builds; when the operation gives
        // no value, it is "[]".
        command.answer(
            JsonText{request_list_to_json_text(requests.value_or(std::vector<Request>{}))});
      });
}

void hand_to_task_runtime(App& app, void (*body)(App&, Command), Command command) {
  // The body runs later and holds app by reference, so app must outlive every posted body.
  app.tasks->post(
      [&app, body, command = std::move(command)]() mutable { body(app, std::move(command)); });
}

void notify_open_settings(Command command) {
  command.answer(Json(false));
}

void notify_take_response(Command command) {
  // An empty slot answers JSON null; taking a value clears the slot.
  command.answer(take_pending_response().value_or(Json(nullptr)));
}

void deliver_pending_response(App& app) {
  std::optional<Json> value = take_pending_response();
  if (!value) return;
  // The window is shown before the readiness check, so it comes forward even when the value has to
  // wait.
  show_main_window(app);
  // A dispatch needs all three: the state present, the page ready and the main window existing;
  // otherwise the value waits in the slot for the next call.
  if (app.state && app.state->page_ready.load() && app.shell.window_exists("main")) {
    dispatch_to_web_app(app, "notification_response", *value);
    return;
  }
  // This replaces anything put in the slot since the take.
  put_pending_response(std::move(*value));
}

void put_pending_response_for_test(Json value) {
  put_pending_response(std::move(value));
}

}  // namespace murlo
