/*
 * Keeps the built-in interface texts and the Ui record that the web app sets: theme, direction,
 * locale, sign-in flag, text overrides and phrases. At start `load_app_state` reads ui.json from
 * the app data folder, parses it with `read_ui_text`, passes it through `sanitize_ui` and stores
 * it in a new AppState next to the loaded outbox. `ui_text` and `resolved_ui` fill each text from
 * a non-blank override or the built-in row. The record goes out as file text (`ui_to_json_text`)
 * or as a Json value, under the same field names that `read_ui` reads back.
 */
#include "state/app_state.h"

#include <algorithm>
#include <utility>

#include "support/json_read.h"
#include "support/record_reader.h"
#include "support/unicode.h"

namespace murlo {

// The keys here are the only ones `sanitize_ui` keeps in `strings`, and the fallback for each key
// `ui_text` is asked for.
const std::array<UiText, 18> UI_TEXTS = {{
    {"placeholder", "Murl anything on your mind\u2026"},
    {"failed", "That didn't go through. Press Return to try again."},
    {"full", "Murlo can hold 50 murls offline. Try again when you're back online."},
    {"tray_waiting", "{{count}} saved murls waiting to sync"},
    {"listening", "Murlo is listening\u2026"},
    {"mic_denied", "Murlo can't hear you. Allow the microphone for Murlo in System Settings."},
    {"screen_permission",
     "Murlo can't see your screen yet. Turn on Murlo under Screen & System Audio Recording in "
     "System Settings, then reopen Murlo."},
    {"toast_saved", "Saved. I'll send it when you're back online."},
    {"tray_new", "New murl"},
    {"tray_voice", "Murl by voice"},
    {"tray_screenshot", "Murl a screenshot"},
    {"tray_open", "Open Murlo"},
    {"tray_quit", "Quit Murlo"},
    {"tray_update", "Restart to update"},
    {"opening", "Opening Murlo\u2026"},
    {"offline_title", "Can't reach Murlo"},
    {"offline_body", "Check your internet connection. Murlo opens as soon as you're back online."},
    {"retry", "Try again"},
}};

namespace {

const UiText* find_ui_text(std::string_view key) {
  const auto it =
      std::ranges::find_if(UI_TEXTS, [key](const UiText& row) { return row.key == key; });
  return it == UI_TEXTS.end() ? nullptr : &*it;
}

// ASCII letters, digits and hyphens only: "pt-BR" passes, "pt_BR" does not.
bool is_locale_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// The folder is the shell's roaming folder joined with the app identifier; the shell's error is
// passed on as it stands.
Result<std::filesystem::path> app_data_folder(App& app) {
  auto roaming = app.shell.roaming_data_folder();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / app.config->identifier;
}

Result<std::filesystem::path> ui_json_path(App& app) {
  auto folder = app_data_folder(app);
  if (!folder) return folder;
  return *folder / "ui.json";
}

// A poisoned lock gives the default Ui, not an error.
Ui current_ui(AppState& state) {
  auto guard = state.ui.lock();
  if (guard.poisoned()) return Ui{};
  return *guard;
}

// Each field is checked on its own, so one bad field does not cost the others. A theme other than
// "dark" or "light" is dropped. Phrases are trimmed, and empty or over-long ones are dropped: "
// hi  " becomes "hi".
Ui sanitize_ui(Ui ui) {
  if (ui.theme && *ui.theme != "dark" && *ui.theme != "light") ui.theme.reset();

  if (ui.locale &&
      (ui.locale->size() > MAX_LOCALE_BYTES || !std::ranges::all_of(*ui.locale, is_locale_char))) {
    ui.locale.reset();
  }

  std::vector<std::string> phrases;
  for (const std::string& phrase : ui.phrases) {
    // The cap counts the phrases kept, not the ones read, so skipped phrases do not use up room.
    if (phrases.size() >= MAX_PHRASES) break;
    const std::string_view trimmed = unicode::trim(phrase);
    if (trimmed.empty() || unicode::scalar_count(trimmed) > MAX_PHRASE_CHARS) continue;
    phrases.emplace_back(trimmed);
  }
  ui.phrases = std::move(phrases);

  decltype(ui.strings) strings;
  for (auto& [key, text] : ui.strings) {
    // Blank texts pass here; `ui_text` skips them when it reads.
    if (find_ui_text(key) != nullptr && unicode::scalar_count(text) <= MAX_STRING_CHARS) {
      strings.emplace(key, std::move(text));
    }
  }
  ui.strings = std::move(strings);
  return ui;
}

// A non-blank override wins, then the built-in row; a key in neither gives an empty string.
std::string ui_text(const Ui& ui, std::string_view key) {
  if (const auto it = ui.strings.find(std::string(key));
      it != ui.strings.end() && !unicode::is_blank(it->second)) {
    return it->second;
  }
  if (const UiText* row = find_ui_text(key)) return std::string(row->text);
  return {};
}

// Every built-in key gets its effective text, and override keys not in the table stay as they
// were.
Ui resolved_ui(const Ui& ui) {
  Ui copy = ui;
  for (const UiText& row : UI_TEXTS)
    copy.strings[std::string(row.key)] = ui_text(ui, row.key);
  return copy;
}

namespace {

// Texts come from parsed JSON and are valid UTF-8; should one not be, the writer replaces the
// bad bytes rather than throw, so the file that is written can always be read back.
std::string json_string(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An absent value is written as JSON null, which reads back as an empty optional.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  out += text ? json_string(*text) : "null";
}

}  // namespace

// Built by hand in a fixed field order; strings follow the map's key order. Every text goes
// through `json_string`, so quotes and control characters are escaped.
std::string ui_to_json_text(const Ui& ui) {
  std::string out = "{\"theme\":";
  append_optional(out, ui.theme);
  out += ",\"rtl\":";
  out += ui.rtl ? "true" : "false";
  out += ",\"locale\":";
  append_optional(out, ui.locale);
  out += ",\"signedIn\":";
  out += ui.signedIn ? "true" : "false";
  out += ",\"strings\":{";
  bool first = true;
  for (const auto& [key, text] : ui.strings) {
    if (!std::exchange(first, false)) out += ',';
    out += json_string(key);
    out += ':';
    out += json_string(text);
  }
  out += "},\"phrases\":[";
  first = true;
  for (const std::string& phrase : ui.phrases) {
    if (!std::exchange(first, false)) out += ',';
    out += json_string(phrase);
  }
  out += "]}";
  return out;
}

Json ui_to_json_value(const Ui& ui) {
  Json strings = Json::object();
  for (const auto& [key, text] : ui.strings)
    strings[key] = text;
  Json value = Json::object();
  value["theme"] = ui.theme ? Json(*ui.theme) : Json(nullptr);
  value["rtl"] = ui.rtl;
  value["locale"] = ui.locale ? Json(*ui.locale) : Json(nullptr);
  value["signedIn"] = ui.signedIn;
  value["strings"] = std::move(strings);
  value["phrases"] = ui.phrases;
  return value;
}

namespace {

// The field names match those both writers emit. A failure comes back as the reader's error,
// labelled "struct Ui".
Result<Ui> read_ui(const json::Value& value) {
  Ui ui;
  auto status = json::read_record(value, "struct Ui",
                                  {
                                      {"theme", ui.theme},
                                      {"rtl", ui.rtl},
                                      {"locale", ui.locale},
                                      {"signedIn", ui.signedIn},
                                      {"strings", ui.strings},
                                      {"phrases", ui.phrases},
                                  });
  if (!status) return std::unexpected(std::move(status.error()));
  return ui;
}

}  // namespace

Result<Ui> read_ui_text(std::string_view text) {
  auto document = json::read_text(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_ui(json::Value(*document));
}

Result<Ui> read_ui_value(const Json& value) {
  return read_ui(json::Value(value));
}

// A missing folder, an unreadable file or a malformed document each leave the default Ui; whatever
// is read is sanitized before it is stored.
std::shared_ptr<AppState> load_app_state(App& app) {
  Ui ui;
  if (auto path = ui_json_path(app)) {
    if (auto text = app.shell.read_file(*path)) {
      if (auto read = read_ui_text(*text)) ui = sanitize_ui(std::move(*read));
    }
  }
  Outbox outbox = load_outbox(app);
  auto state = std::make_shared<AppState>();
  *state->ui.lock() = std::move(ui);
  *state->outbox.lock() = std::move(outbox);
  return state;
}

// Anything other than "light" or "dark", including no theme, follows the system; an error from the
// shell is ignored.
void apply_theme(App& app, std::string_view window_label, const Ui& ui) {
  WindowTheme theme = WindowTheme::FollowSystem;
  if (ui.theme == "light") theme = WindowTheme::Light;
  if (ui.theme == "dark") theme = WindowTheme::Dark;
  (void)app.shell.set_window_theme(window_label, theme);
}

}  // namespace murlo
