#pragma once
// The three system-wide shortcuts and the commands that read and change them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"
#include "support/guarded.h"

namespace murlo {

inline constexpr std::size_t MAX_ACCELERATOR_LEN = 64;

enum class ShortcutAction : std::uint8_t { Text = 0, Voice = 1, Screenshot = 2 };

struct ShortcutFields {
  std::optional<std::filesystem::path> file;
  std::map<ShortcutAction, std::string> accelerators;
  std::map<ShortcutAction, bool> registered;
  bool suspended = false;
};

struct ShortcutState {
  Guarded<ShortcutFields> fields;
};

std::optional<ShortcutAction> parse_action(std::string_view name);
std::string_view action_name(ShortcutAction action);
std::string_view default_accelerator(ShortcutAction action);
std::optional<Shortcut> parse_accelerator(std::string_view text);

std::shared_ptr<ShortcutState> load_shortcut_state(App& app);
// The user's accelerators from the text of shortcuts.json: a JSON object of action name to
// accelerator. A text that is no such object gives none; a name that is no action, or an
// accelerator that does not parse, is left out.
std::map<ShortcutAction, std::string> read_shortcuts_text(std::string_view text);
// The text of shortcuts.json for these accelerators (compact, names in byte order).
std::string shortcuts_to_json_text(const std::map<ShortcutAction, std::string>& accelerators);
// Hands the three shortcuts to the system as the state says; `settled` runs once the system has
// given its verdict (at once for key grabs, later for the desktop portal).
void register_shortcuts(App& app, std::function<void()> settled = {});
Json list_shortcuts(App& app);  // array of entries, keys sorted
void on_global_shortcut(App& app, const Shortcut& shortcut, ShortcutEventKind kind);

// Command bodies. `answer` runs once, when the system has given its verdict.
void set_shortcut(App& app, std::string_view action, std::string_view accelerator,
                  std::function<void(Json)> answer);
void reset_shortcuts(App& app, std::function<void(Json)> answer);
void suspend_shortcuts(App& app, bool suspended);

}  // namespace murlo
