// The three system-wide shortcuts: the accelerator grammar, shortcuts.json, registration with the
// system, presses, and the commands that change them.
#include "shortcuts/shortcuts.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/update_switch.h"
#include "bar/bar.h"
#include "outbox/delivery.h"
#include "state/app_state.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace murlo {
namespace {

// This order sets the order of registration requests, of listed entries and of matching: on a
// press the first action whose accelerator matches wins.
constexpr std::array<ShortcutAction, 3> kActions = {ShortcutAction::Text, ShortcutAction::Voice,
                                                    ShortcutAction::Screenshot};

// Maps a spelling of a key to the code a Shortcut carries; several spellings can share one code,
// as "," and "COMMA" both give "Comma".
struct KeyName {
  std::string_view name;  // upper case
  std::string_view code;
};

// Named keys other than the letters, digits, function keys and numpad digits, which are built.
constexpr KeyName kKeyNames[] = {
    {"`", "Backquote"},
    {"BACKQUOTE", "Backquote"},
    {"\\", "Backslash"},
    {"BACKSLASH", "Backslash"},
    {"[", "BracketLeft"},
    {"BRACKETLEFT", "BracketLeft"},
    {"]", "BracketRight"},
    {"BRACKETRIGHT", "BracketRight"},
    {",", "Comma"},
    {"COMMA", "Comma"},
    {"=", "Equal"},
    {"EQUAL", "Equal"},
    {"-", "Minus"},
    {"MINUS", "Minus"},
    {".", "Period"},
    {"PERIOD", "Period"},
    {"'", "Quote"},
    {"QUOTE", "Quote"},
    {";", "Semicolon"},
    {"SEMICOLON", "Semicolon"},
    {"/", "Slash"},
    {"SLASH", "Slash"},
    {"BACKSPACE", "Backspace"},
    {"CAPSLOCK", "CapsLock"},
    {"ENTER", "Enter"},
    {"SPACE", "Space"},
    {"TAB", "Tab"},
    {"DELETE", "Delete"},
    {"END", "End"},
    {"HOME", "Home"},
    {"INSERT", "Insert"},
    {"PAGEDOWN", "PageDown"},
    {"PAGEUP", "PageUp"},
    {"DOWN", "ArrowDown"},
    {"ARROWDOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},
    {"ARROWLEFT", "ArrowLeft"},
    {"RIGHT", "ArrowRight"},
    {"ARROWRIGHT", "ArrowRight"},
    {"UP", "ArrowUp"},
    {"ARROWUP", "ArrowUp"},
    {"ESC", "Escape"},
    {"ESCAPE", "Escape"},
    {"NUMLOCK", "NumLock"},
    {"NUMADD", "NumpadAdd"},
    {"NUMPADADD", "NumpadAdd"},
    {"NUMPLUS", "NumpadAdd"},
    {"NUMPADPLUS", "NumpadAdd"},
    {"NUMDECIMAL", "NumpadDecimal"},
    {"NUMPADDECIMAL", "NumpadDecimal"},
    {"NUMDIVIDE", "NumpadDivide"},
    {"NUMPADDIVIDE", "NumpadDivide"},
    {"NUMENTER", "NumpadEnter"},
    {"NUMPADENTER", "NumpadEnter"},
    {"NUMEQUAL", "NumpadEqual"},
    {"NUMPADEQUAL", "NumpadEqual"},
    {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMSUBTRACT", "NumpadSubtract"},
    {"NUMPADSUBTRACT", "NumpadSubtract"},
    {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"},
    {"PAUSE", "Pause"},
    {"PAUSEBREAK", "Pause"},
    {"VOLUMEDOWN", "AudioVolumeDown"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
    {"VOLUMEMUTE", "AudioVolumeMute"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
    {"VOLUMEUP", "AudioVolumeUp"},
    {"AUDIOVOLUMEUP", "AudioVolumeUp"},
    {"MEDIAPLAYPAUSE", "MediaPlayPause"},
    {"MEDIAPLAY", "MediaPlay"},
    {"MEDIAPAUSE", "MediaPause"},
    {"MEDIASTOP", "MediaStop"},
    {"MEDIATRACKNEXT", "MediaTrackNext"},
    {"MEDIATRACKPREV", "MediaTrackPrevious"},
    {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
};

// ASCII only, with no dependence on the locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The key code a piece (already upper-cased) names, or nothing.
std::optional<std::string> key_code(std::string_view piece) {
  // The table is searched before the built patterns, so "ESC" gives "Escape".
  for (const KeyName& key : kKeyNames) {
    if (key.name == piece) return std::string(key.code);
  }
  // Gives the remainder only when it is not empty, so a bare "KEY" or "NUM" names nothing.
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (piece.size() > prefix.size() && piece.substr(0, prefix.size()) == prefix) {
      return piece.substr(prefix.size());
    }
    return std::nullopt;
  };
  // A single letter is a letter key: "V" gives "KeyV", so a bare "F" is KeyF, not a function key.
  if (piece.size() == 1 && piece[0] >= 'A' && piece[0] <= 'Z') return "Key" + std::string(piece);
  if (piece.size() == 1 && is_digit(piece[0])) return "Digit" + std::string(piece);
  // Accepts the code's own spelling, so "Alt+Shift+KeyV" upper-cased to "KEYV" parses back to
  // "KeyV".
  if (auto letter = rest_after("KEY");
      letter && letter->size() == 1 && (*letter)[0] >= 'A' && (*letter)[0] <= 'Z') {
    return "Key" + std::string(*letter);
  }
  if (auto digit = rest_after("DIGIT"); digit && digit->size() == 1 && is_digit((*digit)[0])) {
    return "Digit" + std::string(*digit);
  }
  // "NUM7" and "NUMPAD7" both give "Numpad7".
  for (std::string_view prefix : {std::string_view("NUMPAD"), std::string_view("NUM")}) {
    if (auto digit = rest_after(prefix); digit && digit->size() == 1 && is_digit((*digit)[0])) {
      return "Numpad" + std::string(*digit);
    }
  }
  // One or two digits with no leading zero, so `stoi` cannot overflow. "F12" gives "F12", "F05" is
  // refused, and "F25" passes the shape but fails the range.
  if (auto number = rest_after("F"); number && !number->empty() && number->size() <= 2 &&
                                     is_digit((*number)[0]) && (*number)[0] != '0' &&
                                     (number->size() == 1 || is_digit((*number)[1]))) {
    const int n = std::stoi(std::string(*number));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

// The stored text, or the default when the user has set none.
std::string accelerator_for(const ShortcutFields& fields, ShortcutAction action) {
  if (auto found = fields.accelerators.find(action); found != fields.accelerators.end()) {
    return found->second;
  }
  return std::string(default_accelerator(action));
}

// Parses the text anew and compares whole shortcuts, flags and code, so "control+shift+a" matches
// "Ctrl+Shift+KeyA".
bool same_shortcut(const std::string& accelerator, const Shortcut& shortcut) {
  auto parsed = parse_accelerator(accelerator);
  return parsed && *parsed == shortcut;
}

// With no file path (no app data folder) nothing is kept. Errors from creating the folder or
// writing the file are ignored.
void save_shortcuts(App& app, const ShortcutFields& fields) {
  if (!fields.file) return;
  // The desktop's verdict on a change may come while an update's switch runs: the file is
  // written once the switch has rolled back, as the accelerators are then.
  if (switch_running(app)) {
    // The deferred save reads the fields as they are when it runs, not the `fields` passed in.
    after_switch(app, [&app] {
      if (std::shared_ptr<ShortcutState> state = app.shortcuts) {
        auto current = state->fields.lock();
        if (!current.poisoned()) save_shortcuts(app, *current);
      }
    });
    return;
  }
  (void)app.shell.create_folders(fields.file->parent_path());
  (void)app.shell.store_file(*fields.file, shortcuts_to_json_text(fields.accelerators));
}

}  // namespace

// These names are the keys in shortcuts.json, the ids of registration requests and the "action"
// sent to the web app; `parse_action` maps them back.
std::string_view action_name(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::Text:
      return "text";
    case ShortcutAction::Voice:
      return "voice";
    case ShortcutAction::Screenshot:
      return "screenshot";
  }
  return "";
}

// The defaults are written in the code spelling and pass `parse_accelerator`.
std::string_view default_accelerator(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::Text:
      return "Alt+Shift+Space";
    case ShortcutAction::Voice:
      return "Alt+Shift+KeyV";
    case ShortcutAction::Screenshot:
      return "Alt+Shift+KeyS";
  }
  return "";
}

std::optional<ShortcutAction> parse_action(std::string_view name) {
  for (ShortcutAction action : kActions) {
    if (action_name(action) == name) return action;
  }
  return std::nullopt;
}

// Pieces are split on '+', trimmed and upper-cased. Modifiers may come in any order and may
// repeat, and exactly one key must come last. " alt + shift + v " gives alt, shift and "KeyV".
std::optional<Shortcut> parse_accelerator(std::string_view text) {
  if (text.size() > MAX_ACCELERATOR_LEN) return std::nullopt;
  // A key with no modifier never parses, not even "Space".
  if (text.find('+') == std::string_view::npos) return std::nullopt;

  Shortcut shortcut;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view raw =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string_view piece = unicode::trim(raw);
    // "Alt+" and "Alt++" fail here, so '+' cannot itself be the key.
    if (piece.empty()) return std::nullopt;
    if (have_key) return std::nullopt;  // the key must be the last piece
    const std::string upper = unicode::to_upper_for_keys(piece);
    // Each modifier accepts several spellings; the "Cmd or Ctrl" forms all set only `control`.
    if (upper == "ALT" || upper == "OPTION") {
      shortcut.alt = true;
    } else if (upper == "CTRL" || upper == "CONTROL" || upper == "CMDORCTRL" ||
               upper == "CMDORCONTROL" || upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL") {
      shortcut.control = true;
    } else if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") {
      shortcut.super = true;
    } else if (upper == "SHIFT") {
      shortcut.shift = true;
    } else if (auto code = key_code(upper)) {
      shortcut.code = std::move(*code);
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // "Alt+Shift" has modifiers but no key.
  if (!have_key) return std::nullopt;
  // Shift alone would steal ordinary typing.
  if (!shortcut.alt && !shortcut.control && !shortcut.super) return std::nullopt;
  return shortcut;
}

// Always returns a state. A missing or unreadable file leaves no stored accelerators, so the
// defaults apply.
std::shared_ptr<ShortcutState> load_shortcut_state(App& app) {
  auto state = std::make_shared<ShortcutState>();
  auto fields = state->fields.lock();
  auto folder = app_data_folder(app);
  if (!folder) return state;
  fields->file = *folder / "shortcuts.json";
  if (auto text = app.shell.read_file(*fields->file)) {
    fields->accelerators = read_shortcuts_text(*text);
  }
  return state;
}

// Works in three passes: every value must be a string, every earlier value of a repeated name must
// be one too, and only then are entries kept. {"text":"Ctrl+K","voice":1} gives nothing;
// {"text":"Ctrl+K","voice":"V"} keeps only text, since "V" has no '+'.
std::map<ShortcutAction, std::string> read_shortcuts_text(std::string_view text) {
  std::map<ShortcutAction, std::string> accelerators;
  auto document = json::read_text(text);
  if (!document || !document->value().is_object()) return accelerators;
  const Json& object = document->value();
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return accelerators;
  }
  // A repeated name keeps its last text, but every text it held must be one: a file that is
  // not an object of strings counts as empty, whichever of its values is at fault.
  for (const std::string& key : document->repeated_keys(object)) {
    for (const Json* earlier : document->replaced_values(object, key)) {
      if (!earlier->is_string()) return accelerators;
    }
  }
  for (const auto& [key, value] : object.items()) {
    auto action = parse_action(key);
    const std::string& accelerator = value.get_ref<const std::string&>();
    // Entries dropped here fall back to their defaults through `accelerator_for`.
    if (action && parse_accelerator(accelerator)) accelerators[*action] = accelerator;
  }
  return accelerators;
}

// Texts are written as stored, not rewritten to key codes; {Text: "ctrl+k"} gives
// {"text":"ctrl+k"}. The replace handler keeps `dump` from throwing on bad UTF-8.
std::string shortcuts_to_json_text(const std::map<ShortcutAction, std::string>& accelerators) {
  Json object = Json::object();
  for (const auto& [action, accelerator] : accelerators) {
    object[std::string(action_name(action))] = accelerator;
  }
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keys into the UI texts, so the system labels each shortcut with the tray menu's words for it.
std::string_view tray_text_key(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::Text:
      return "tray_new";
    case ShortcutAction::Voice:
      return "tray_voice";
    case ShortcutAction::Screenshot:
      return "tray_screenshot";
  }
  return "";
}

// Builds the requests under the shortcut lock, then lets go of the lock before handing them to the
// system on the UI thread. `requests` and `asked` run in parallel, so entry i of the verdict
// belongs to `asked[i]`.
void register_shortcuts(App& app, std::function<void()> settled) {
  // Takes `settled` by reference, so it serves only the early returns, before `settled` is moved
  // out.
  auto finish = [&settled] {
    if (settled) settled();
  };
  std::shared_ptr<ShortcutState> state = app.shortcuts;
  if (!state) return finish();
  Shell& shell = app.shell;
  std::vector<ShortcutRequest> requests;
  // What each request stands for, for the verdict: the action and its text as stored.
  std::vector<std::pair<ShortcutAction, std::string>> asked;
  bool suspended = false;
  bool poisoned = false;
  // The system shows the user the tray's own texts for the three actions. Read before the
  // shortcut lock: no other lock is taken while it is held.
  const Ui ui = app.state ? current_ui(*app.state) : Ui{};
  {
    auto fields = state->fields.lock();
    poisoned = fields.poisoned();
    suspended = !poisoned && fields->suspended;
    if (!poisoned && !suspended) {
      for (ShortcutAction action : kActions) {
        // An action whose text does not parse is marked unregistered at once and never asked for,
        // so the verdict cannot overwrite that flag.
        std::string accelerator = accelerator_for(*fields, action);
        if (auto shortcut = parse_accelerator(accelerator)) {
          requests.push_back(ShortcutRequest{std::string(action_name(action)),
                                             ui_text(ui, tray_text_key(action)), *shortcut});
          asked.emplace_back(action, std::move(accelerator));
        } else {
          fields->registered[action] = false;
          shell.write_stderr_line("[murlo] could not register " + accelerator + " for " +
                                  std::string(action_name(action)));
        }
      }
    }
  }
  // A poisoned lock binds nothing, but the caller is still settled.
  if (poisoned) return finish();
  // While suspended nothing is asked for and `registered` keeps its values. The system may
  // answer later (the desktop portal): the lock is not held across the wait, and the verdict of a
  // set is written when it comes.
  auto shared_settled = std::make_shared<std::function<void()>>(std::move(settled));
  // Holds the state and copies of `asked`, so a later verdict from the desktop still finds them. A
  // short `accepted` counts the missing entries as refused: `asked` [Text, Voice] with [true]
  // registers Text and logs Voice.
  ShortcutVerdict verdict = [&app, state, asked, suspended,
                             shared_settled](const std::vector<bool>& accepted) {
    // While suspended the flags keep their values.
    if (!suspended) {
      auto fields = state->fields.lock();
      if (!fields.poisoned()) {
        for (std::size_t i = 0; i < asked.size(); ++i) {
          const bool ok = i < accepted.size() && accepted[i];
          fields->registered[asked[i].first] = ok;
          if (!ok) {
            app.shell.write_stderr_line("[murlo] could not register " + asked[i].second + " for " +
                                        std::string(action_name(asked[i].first)));
          }
        }
      }
    }
    // The first verdict settles the caller; later ones (the desktop changed its bindings) only
    // update the flags.
    if (auto done = std::exchange(*shared_settled, nullptr)) done();
  };
  // Captures by reference, which holds only because this call waits; `answer_of` turns a throw
  // into an error.
  auto bound = run_on_ui_thread_and_wait(shell, [&] { shell.bind_shortcuts(requests, verdict); });
  // When posting fails or the closure never runs, every request is refused, so `settled` still
  // runs, and runs only once.
  if (!bound) verdict(std::vector<bool>(asked.size(), false));
}

// One entry per action in `kActions` order. An action never given a verdict is listed as not
// registered.
Json list_shortcuts(App& app) {
  Json list = Json::array();
  std::shared_ptr<ShortcutState> state = app.shortcuts;
  if (!state) return list;
  auto fields = state->fields.lock();
  if (fields.poisoned()) return list;
  for (ShortcutAction action : kActions) {
    Json entry = Json::object();
    entry["accelerator"] = accelerator_for(*fields, action);
    entry["action"] = action_name(action);
    entry["default"] = default_accelerator(action);
    auto registered = fields->registered.find(action);
    entry["registered"] = registered != fields->registered.end() && registered->second;
    list.push_back(std::move(entry));
  }
  return list;
}

// Only presses count. The match is made under the lock, and the lock is let go before the bar,
// voice or screenshot code runs.
void on_global_shortcut(App& app, const Shortcut& shortcut, ShortcutEventKind kind) {
  if (kind != ShortcutEventKind::Pressed) return;
  std::shared_ptr<ShortcutState> state = app.shortcuts;
  if (!state) return;
  std::optional<ShortcutAction> matched;
  {
    auto fields = state->fields.lock();
    if (fields.poisoned()) return;
    for (ShortcutAction action : kActions) {
      if (same_shortcut(accelerator_for(*fields, action), shortcut)) {
        matched = action;
        break;
      }
    }
  }
  if (!matched) return;

  // The web app hears of the press only when its page is ready and the main window exists; the
  // action runs either way.
  if (app.state && app.state->page_ready.load() && app.shell.window_exists("main")) {
    Json payload = Json::object();
    payload["action"] = action_name(*matched);
    dispatch_to_web_app(app, "hotkey_used", payload);
  }

  switch (*matched) {
    case ShortcutAction::Text:
      // The text shortcut toggles the bar.
      if (is_bar_visible(app)) {
        hide_bar(app);
      } else {
        show_bar(app);
      }
      break;
    case ShortcutAction::Voice:
      toggle_voice(app);
      break;
    case ShortcutAction::Screenshot:
      start_screenshot(app);
      break;
  }
}

// Checks run in order: an unknown action or no state is "invalid", a text that does not parse is
// "invalid", and a clash with another action's stored or default accelerator is "duplicate".
// "alt+shift+v" for text is "duplicate" against the voice default.
void set_shortcut(App& app, std::string_view action_text, std::string_view accelerator,
                  std::function<void(Json)> answer) {
  auto refuse = [](std::string_view reason) {
    Json refusal = Json::object();
    refusal["ok"] = false;
    refusal["reason"] = reason;
    return refusal;
  };
  std::shared_ptr<ShortcutState> state = app.shortcuts;
  auto action = parse_action(action_text);
  if (!action || !state) return answer(refuse("invalid"));

  std::optional<std::string> previous;
  {
    auto fields = state->fields.lock();
    if (fields.poisoned()) return answer(refuse("invalid"));
    auto shortcut = parse_accelerator(accelerator);
    if (!shortcut) return answer(refuse("invalid"));
    for (ShortcutAction other : kActions) {
      if (other == *action) continue;
      if (same_shortcut(accelerator_for(*fields, other), *shortcut)) {
        return answer(refuse("duplicate"));
      }
    }
    if (auto found = fields->accelerators.find(*action); found != fields->accelerators.end()) {
      previous = found->second;
    }
    // The text is stored as the user gave it; the previous text is kept for a rollback.
    fields->accelerators[*action] = std::string(accelerator);
    // Setting a shortcut ends any suspension.
    fields->suspended = false;
  }

  // The answer waits for the system's verdict on the new shortcut (the desktop portal answers
  // later); the UI thread does not.
  register_shortcuts(app, [&app, state, action = *action, previous, answer, refuse] {
    // Runs once, on the first verdict. Registered: the set is saved and "ok" is sent. Refused: the
    // previous text comes back, or the entry is erased so the default returns, the old set is
    // registered again and "taken" is sent.
    bool registered = false;
    {
      auto fields = state->fields.lock();
      if (!fields.poisoned()) {
        auto found = fields->registered.find(action);
        registered = found != fields->registered.end() && found->second;
      }
    }
    // The lock is let go between reading the flag and saving.
    if (registered) {
      auto fields = state->fields.lock();
      if (!fields.poisoned()) save_shortcuts(app, *fields);
      Json accepted = Json::object();
      accepted["ok"] = true;
      return answer(std::move(accepted));
    }
    {
      auto fields = state->fields.lock();
      if (!fields.poisoned()) {
        if (previous) {
          fields->accelerators[action] = *previous;
        } else {
          fields->accelerators.erase(action);
        }
      }
    }
    // The caller is not kept waiting for the verdict on the restored set.
    register_shortcuts(app);
    answer(refuse("taken"));
  });
}

// Clearing the stored texts brings back every default; the file is saved before registration, as
// an empty object.
void reset_shortcuts(App& app, std::function<void(Json)> answer) {
  if (std::shared_ptr<ShortcutState> state = app.shortcuts) {
    auto fields = state->fields.lock();
    if (!fields.poisoned()) {
      fields->accelerators.clear();
      fields->suspended = false;
      save_shortcuts(app, *fields);
    }
  }
  // With no state, `register_shortcuts` settles at once and the answer is an empty list.
  register_shortcuts(app, [&app, answer] { answer(list_shortcuts(app)); });
}

// The flag is set first so that `register_shortcuts` reads it; while suspended, no shortcut is
// asked for.
void suspend_shortcuts(App& app, bool suspended) {
  if (std::shared_ptr<ShortcutState> state = app.shortcuts) {
    auto fields = state->fields.lock();
    if (!fields.poisoned()) fields->suspended = suspended;
  }
  register_shortcuts(app);
}

}  // namespace murlo
