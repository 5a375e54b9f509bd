// The command router: the one handler of page commands. The shell's access check has already
// decided who may call what; the router picks the body by exact name, reads its arguments and
// makes sure each routed command is answered exactly once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "app/update_switch.h"
#include "bar/bar.h"
#include "main/core_commands.h"
#include "main/router.h"
#include "main_window/main_window.h"
#include "notify/notify.h"
#include "outbox/delivery.h"
#include "outbox/outbox.h"
#include "shortcuts/shortcuts.h"
#include "state/app_state.h"

namespace murlo {
namespace {

using Body = void (*)(App&, Command&);

// The window whose page makes captures.
constexpr std::string_view kBarWindow = "bar";

// Answers the argument error and tells the body to stop.
template <typename T>
bool failed(Command& command, const Result<T>& argument) {
  if (argument) return false;
  command.answer(CommandError{argument.error().message});
  return true;
}

void answer_null(Command& command) {
  command.answer(Json(nullptr));
}

// A capture's answer: true (saved) or false (the outbox is full); any other failure rejects.
void answer_capture(Command& command, const Result<bool>& saved) {
  if (saved) {
    command.answer(Json(*saved));
  } else {
    command.answer(CommandError{saved.error().message});
  }
}

Result<Ui> read_ui_argument(const json::Value& value) {
  return read_ui_value(value.json());
}

const std::map<std::string, Body, std::less<>>& command_table() {
  static const std::map<std::string, Body, std::less<>> table = {
      {"bar_hide",
       [](App& app, Command& command) {
         hide_bar(app);
         answer_null(command);
       }},
      {"bar_no_recording",
       [](App& app, Command& command) {
         bar_recording_answered(app);
         answer_null(command);
       }},
      {"bar_resize",
       [](App& app, Command& command) {
         auto height = command_argument<double>(command, "height");
         if (failed(command, height)) return;
         bar_resize(app, *height);
         answer_null(command);
       }},
      {"bar_show",
       [](App& app, Command& command) {
         show_bar(app);
         answer_null(command);
       }},
      {"bar_state",
       [](App& app, Command& command) {
         // The page asks for it once its listeners are set.
         Json state = bar_state(app);
         const bool handed_back = state.contains("returned");
         command.answer(std::move(state));
         bar_page_listens(app, handed_back);
       }},
      {"bar_submit",
       [](App& app, Command& command) {
         auto text = command_argument<std::string>(command, "text");
         if (failed(command, text)) return;
         answer_capture(command, bar_submit(app, *text));
       }},
      {"bar_submit_voice",
       [](App& app, Command& command) {
         auto base64 = command_argument<std::string>(command, "base64");
         if (failed(command, base64)) return;
         auto mime = command_argument<std::string>(command, "mime");
         if (failed(command, mime)) return;
         answer_capture(command, bar_submit_voice(app, *base64, *mime));
       }},
      {"boot_state", [](App& app, Command& command) { command.answer(boot_state(app)); }},
      {"capture_result",
       [](App& app, Command& command) {
         auto result = command_argument(command, "result", read_capture_result);
         if (failed(command, result)) return;
         apply_capture_result(app, *result);
         answer_null(command);
       }},
      {"desktop_info", [](App& app, Command& command) { command.answer(desktop_info(app)); }},
      {"get_autostart",
       [](App& app, Command& command) { command.answer(Json(get_autostart(app))); }},
      {"get_shortcuts", [](App& app, Command& command) { command.answer(list_shortcuts(app)); }},
      {"notify_cancel",
       [](App& app, Command& command) {
         hand_to_task_runtime(app, notify_cancel, std::move(command));
       }},
      {"notify_list",
       [](App& app, Command& command) {
         hand_to_task_runtime(app, notify_list, std::move(command));
       }},
      {"notify_open_settings",
       [](App&, Command& command) { notify_open_settings(std::move(command)); }},
      {"notify_permission",
       [](App& app, Command& command) {
         hand_to_task_runtime(app, notify_permission, std::move(command));
       }},
      {"notify_request_permission",
       [](App& app, Command& command) {
         hand_to_task_runtime(app, notify_request_permission, std::move(command));
       }},
      {"notify_schedule",
       [](App& app, Command& command) {
         hand_to_task_runtime(app, notify_schedule, std::move(command));
       }},
      {"notify_take_response",
       [](App&, Command& command) { notify_take_response(std::move(command)); }},
      {"open_external",
       [](App& app, Command& command) {
         auto url = command_argument<std::string>(command, "url");
         if (failed(command, url)) return;
         // Answered when the opener reports, which may be after this body has returned.
         open_external(app, *url, [command = std::move(command)](bool opened) mutable {
           command.answer(Json(opened));
         });
       }},
      {"reset_shortcuts",
       [](App& app, Command& command) {
         auto pending = std::make_shared<Command>(std::move(command));
         reset_shortcuts(app, [pending](Json answer) { pending->answer(std::move(answer)); });
       }},
      {"set_autostart",
       [](App& app, Command& command) {
         auto enabled = command_argument<bool>(command, "enabled");
         if (failed(command, enabled)) return;
         command.answer(Json(set_autostart(app, *enabled)));
       }},
      {"set_shortcut",
       [](App& app, Command& command) {
         auto action = command_argument<std::string>(command, "action");
         if (failed(command, action)) return;
         auto accelerator = command_argument<std::string>(command, "accelerator");
         if (failed(command, accelerator)) return;
         auto pending = std::make_shared<Command>(std::move(command));
         set_shortcut(app, *action, *accelerator,
                      [pending](Json answer) { pending->answer(std::move(answer)); });
       }},
      {"set_ui",
       [](App& app, Command& command) {
         auto ui = command_argument(command, "ui", read_ui_argument);
         if (failed(command, ui)) return;
         set_ui_command(app, *ui);
         answer_null(command);
       }},
      {"show_main",
       [](App& app, Command& command) {
         show_main_window(app);
         answer_null(command);
       }},
      {"suspend_shortcuts",
       [](App& app, Command& command) {
         auto suspended = command_argument<bool>(command, "suspended");
         if (failed(command, suspended)) return;
         suspend_shortcuts(app, *suspended);
         answer_null(command);
       }},
      {"web_ready",
       [](App& app, Command& command) {
         web_ready(app);
         answer_null(command);
       }},
  };
  return table;
}

// While an update's switch runs, a capture is kept unanswered: it is saved here if the switch
// rolls back, or passed on to the new program, and answered once it is saved. The main window's
// commands that change what the data folder holds wait, in order, for the switch to roll back.
// When the new program takes over they go with this one: the web application starts again in
// the new program, which offers a murl whose answer was kept here once more.
bool is_capture(std::string_view name) {
  return name == "bar_submit" || name == "bar_submit_voice";
}

// A capture's answer false: the outbox is full (any other failure is an error).
bool is_full_outbox(const Answer& answer) {
  const auto* value = std::get_if<Json>(&answer);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

bool waits_for_switch(std::string_view name) {
  return name == "capture_result" || name == "set_ui" || name == "set_shortcut" ||
         name == "reset_shortcuts" || name == "suspend_shortcuts";
}

// The data folder is this program's again after it was the new program's: what that program
// saved or delivered meanwhile is on disk, so the outbox is read again before anything more goes
// into it. Without it, this program's own memory of the outbox, from before the switch, would be
// written over it.
void take_outbox_back_from_disk(App& app) {
  if (!app.state) return;
  auto outbox = app.state->outbox.lock();
  if (!outbox.poisoned()) *outbox = load_outbox(app);
}

// A capture made while an update's switch runs waits for its end. Rolled back, it is saved here
// and answered. Taken over, it goes to the new program and is answered with its answer; should
// the new program not take it (it ended, or was ended as it answered nothing), it is saved here
// from what is on disk rather than lost.
void keep_during_switch(App& app, Command command, Body body) {
  auto kept = std::make_shared<std::optional<Command>>(std::move(command));
  keep_capture(
      app,
      [&app, kept] {
        if (*kept) (void)route_command(app, std::move(**kept));
      },
      [&app, kept, body] {
        if (!*kept) return;
        Command& capture = **kept;
        auto answer = app.shell.pass_to_new_program(capture.name(), capture.args());
        if (answer) {
          if (const auto* refused = std::get_if<CommandError>(&*answer)) {
            app.shell.write_stderr_line("[murlo] the new program did not take a capture: " +
                                        refused->message);
          } else if (is_full_outbox(*answer)) {
            // This bar is gone by now: the new program shows it in its own.
            app.shell.write_stderr_line(
                "[murlo] the new program did not take a capture: its outbox is full");
          }
          return capture.answer(std::move(*answer));
        }
        app.shell.write_stderr_line("[murlo] a capture was not passed on to the new program (" +
                                    answer.error().message + "); it is saved here");
        take_outbox_back_from_disk(app);
        body(app, capture);
      });
}

}  // namespace

bool route_command(App& app, Command command) {
  const auto& table = command_table();
  auto body = table.find(command.name());
  if (body == table.end()) {
    command.decline();
    return false;
  }
  if (switch_running(app)) {
    if (is_capture(command.name())) {
      // A voice note is the bar's answer when it was asked for its recording.
      if (command.name() == "bar_submit_voice") bar_recording_answered(app);
      keep_during_switch(app, std::move(command), body->second);
      return true;
    }
    if (waits_for_switch(command.name())) {
      after_switch(app, [&app, command = std::move(command)]() mutable {
        (void)route_command(app, std::move(command));
      });
      return true;
    }
  }
  body->second(app, command);
  return true;
}

void route_passed_command(App& app, std::string name, Json args, Command::Responder answer) {
  // A capture refused for a full outbox is answered to the previous program's bar, which is
  // gone by then: this program's bar brings it back instead, as it would its own (the words in
  // the field, or for a voice note only the sentence), with the full outbox's sentence.
  std::optional<std::string> words;
  if (name == "bar_submit" && args.is_object() && args.contains("text") &&
      args["text"].is_string()) {
    words = args["text"].get<std::string>();
  }
  auto answer_and_hand_back = [&app, words = std::move(words),
                               answer = std::move(answer)](std::optional<Answer> answered) mutable {
    const bool full = answered && is_full_outbox(*answered);
    answer(std::move(answered));
    if (full) {
      (void)app.shell.post_to_ui_thread(
          [&app, words = std::move(words)] { hand_back_to_bar(app, words, "full"); });
    }
  };
  // Only captures are passed on, and a capture comes from the bar's page.
  Command command(std::move(name), std::string(kBarWindow),
                  std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/bar.html",
                  std::move(args), std::move(answer_and_hand_back));
  if (!is_capture(command.name())) return command.decline();
  (void)route_command(app, std::move(command));
}

}  // namespace murlo
