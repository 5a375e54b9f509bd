#pragma once
// The notification commands, the platform operations behind them, and the pending response.
//
// Five commands do platform work and run on the task run-time (App::tasks): notify_permission,
// notify_request_permission, notify_schedule, notify_cancel and notify_list. The router hands each
// body, with its command, to the run-time and returns; the body reads its arguments there and
// answers from there. notify_open_settings and notify_take_response run on the UI thread.
//
// This platform has no notification facility: the permission texts are "unsupported",
// scheduling and cancelling answer false, and the list is empty.
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "notify/notify_records.h"
#include "shell/shell.h"

namespace murlo {

// What the permission commands answer when the facility cannot say anything else.
inline constexpr const char* NOTIFICATION_UNSUPPORTED = "unsupported";

// This platform's operations.
std::string platform_notification_permission();
std::string platform_request_notification_permission();
bool platform_schedule_notification(Request request, double now_ms);  // the request is dropped
bool platform_cancel_notifications(std::vector<std::string> identifiers);
std::vector<Request> platform_list_notifications();

// The notification facility as a set of operations. Each may block for as long as the facility
// needs, so the commands run them on the run-time's blocking pool. An operation that throws
// "fails to complete": its command gives the fallback answer.
struct NotificationOperations {
  std::function<std::string()> notification_permission = platform_notification_permission;
  std::function<std::string()> request_notification_permission =
      platform_request_notification_permission;
  std::function<bool(Request request, double now_ms)> schedule_notification =
      platform_schedule_notification;
  std::function<bool(std::vector<std::string> identifiers)> cancel_notifications =
      platform_cancel_notifications;
  std::function<std::vector<Request>()> list_notifications = platform_list_notifications;
};

// Now as the notification records measure it: whole Unix milliseconds (0 before 1970) as a double.
double notification_now_ms(Shell& shell);

// Asynchronous bodies: call them on a worker of app.tasks.
void notify_permission(App& app, Command command);
void notify_request_permission(App& app, Command command);
void notify_schedule(App& app, Command command);
void notify_cancel(App& app, Command command);
void notify_list(App& app, Command command);

// Hands an asynchronous body and its command to app.tasks and returns at once.
void hand_to_task_runtime(App& app, void (*body)(App&, Command), Command command);

// UI-thread bodies; they need no application handle.
void notify_open_settings(Command command);
void notify_take_response(Command command);

// A step of web_ready: takes the pending response, shows the main window and hands the value to
// the web application when it is ready; otherwise the value goes back into the slot.
void deliver_pending_response(App& app);

// Nothing on this platform fills the slot; tests put a value in it (replacing any held one).
void put_pending_response_for_test(Json value);

}  // namespace murlo
