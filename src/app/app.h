#pragma once
// The application handle: one object for the whole process. It holds the shell, the
// configuration and the shared states of the program. A state that set-up registers later is
// null until then; code that "tolerates its absence" checks for null.
//
// Registration order (set-up, on the UI thread, before any background thread starts):
// state, tray, shortcuts, pending_update. Members are written only there, so threads started
// afterwards read them without a lock.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "shell/app_config.h"
#include "shell/shell.h"

namespace murlo {

struct AppState;                // state/app_state.h
struct TrayItems;               // tray/tray.h
struct ShortcutState;           // shortcuts/shortcuts.h
struct PendingUpdateState;      // update/pending_update.h
class TaskRuntime;              // app/task_runtime.h: the pool of the asynchronous commands
struct NotificationOperations;  // notify/notify.h: the platform's notification facility

// Work, or a capture, that waits for the end of an update's switch (app/update_switch.h):
// `work` runs if the switch rolls back; `pass_on` (captures only) if the new program takes over.
struct KeptDuringSwitch {
  std::move_only_function<void()> work;
  std::move_only_function<void()> pass_on;
};

struct App {
  App(Shell& shell_, std::shared_ptr<const AppConfig> config_)
      : shell(shell_), config(std::move(config_)) {}

  Shell& shell;
  std::shared_ptr<const AppConfig> config;

  std::shared_ptr<AppState> state;
  std::shared_ptr<TrayItems> tray;
  std::shared_ptr<ShortcutState> shortcuts;
  std::shared_ptr<PendingUpdateState> pending_update;
  std::shared_ptr<TaskRuntime> tasks;
  // Null: this platform's own operations (it has no notification facility). Tests put theirs.
  std::shared_ptr<const NotificationOperations> notifications;

  // An update's switch to the new program runs: from just before that program starts until
  // this one ends, or rolls back because the new program did not come up. Meanwhile nothing
  // here writes the data folder (app/update_switch.h).
  std::atomic<bool> switch_running{false};
  // What waits for the end of the switch, in order (UI thread only).
  std::vector<KeptDuringSwitch> kept_during_switch;
  // Once the new program is up, the bar was asked for a recording under way and its answer (the
  // voice note, or word that it holds none) has not come yet (UI thread only; bar/bar.h).
  bool bar_recording_awaited = false;
};

}  // namespace murlo
