#pragma once
// The shared application state: the web application's UI settings, the outbox and the flag that
// says whether the web application in the main window is ready for captures.
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "outbox/outbox.h"
#include "shell/shell.h"
#include "support/guarded.h"
#include "support/result.h"

namespace murlo {

inline constexpr std::size_t MAX_LOCALE_BYTES = 12;
inline constexpr std::size_t MAX_PHRASE_CHARS = 60;
inline constexpr std::size_t MAX_PHRASES = 30;
inline constexpr std::size_t MAX_STRING_CHARS = 240;

// The UI settings the web application sends (fields in declared order).
struct Ui {
  std::optional<std::string> theme;
  bool rtl = false;
  std::optional<std::string> locale;
  bool signedIn = false;
  std::unordered_map<std::string, std::string> strings;
  std::vector<std::string> phrases;

  friend bool operator==(const Ui&, const Ui&) = default;
};

struct UiText {
  std::string_view key;
  std::string_view text;
};
// The 18 UI texts with their default English wording, in table order.
extern const std::array<UiText, 18> UI_TEXTS;

struct AppState {
  Guarded<Ui> ui;
  Guarded<Outbox> outbox;
  std::atomic<bool> page_ready{false};
  // The bar's page listens for events: it has asked for bar_state since it last loaded. Until
  // then what is handed back to the bar waits here ({"reason", "text"}, no text for a voice
  // note), and goes with bar_state's answer (UI thread only).
  bool bar_page_listens = false;
  std::vector<Json> for_bar_page;
};

// The user's roaming data folder joined with the application identifier.
Result<std::filesystem::path> app_data_folder(App& app);
Result<std::filesystem::path> ui_json_path(App& app);

// Builds the state from ui.json and outbox.json (set-up, UI thread). Never fails.
std::shared_ptr<AppState> load_app_state(App& app);

Ui current_ui(AppState& state);  // the default Ui when the lock is poisoned
Ui sanitize_ui(Ui ui);
std::string ui_text(const Ui& ui, std::string_view key);
Ui resolved_ui(const Ui& ui);
std::string ui_to_json_text(const Ui& ui);  // declared key order, compact
Json ui_to_json_value(const Ui& ui);        // keys in byte order
// Reads a Ui from text (ui.json) or from a parsed value (the set_ui argument).
Result<Ui> read_ui_text(std::string_view text);
Result<Ui> read_ui_value(const Json& value);  // error text as the record reader words it
// Sets the window's theme from the Ui ("light", "dark", else follow the system); errors ignored.
void apply_theme(App& app, std::string_view window_label, const Ui& ui);

}  // namespace murlo
