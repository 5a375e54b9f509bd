// Start at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/<identifier>.desktop, which
// starts the program by its absolute path.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

constexpr const char* kGroup = "Desktop Entry";

Result<std::filesystem::path> entry_path(const AppConfig* config) {
  if (config == nullptr) return fail("the application is not built");
  std::filesystem::path base;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (config_home != nullptr && config_home[0] == '/') {
    base = config_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return fail("no home folder");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "autostart" / (config->identifier + ".desktop");
}

// Whether an Exec line can carry the argument so that every desktop starts it. A '%' is a field
// code to launchers (and "%%" is not read the same way by all of them, inside quotes least of
// all), control characters end or break the line, and a desktop entry is UTF-8 text.
Status expressible(const std::string& arg) {
  if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
    return fail("the path " + arg + " is not UTF-8, which a desktop entry cannot hold");
  }
  for (char c : arg) {
    if (c == '%') return fail("the path " + arg + " holds '%', which a desktop entry cannot hold");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the path " + arg +
                  " holds a control character, which a desktop entry cannot hold");
    }
  }
  return {};
}

// One argument of an Exec line: quoted when it holds anything the Exec rules reserve, with the
// four characters that stay special inside quotes escaped. The key file's own string escaping
// (backslashes) is added when the value is stored.
std::string exec_argument(const std::string& text) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!text.empty() && text.find_first_of(kReserved) == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The program's file as it was named when the program started (the running file may have been
// replaced since, as an update does, and /proc then names it "… (deleted)"), as long as a
// program still sits there.
Result<std::string> program_path(const std::filesystem::path& started_as) {
  if (started_as.empty()) return fail("cannot tell the path of the program's own file");
  if (access(started_as.c_str(), X_OK) != 0) {
    return fail("the program's file " + started_as.string() + " is gone: " + std::strerror(errno));
  }
  if (auto plain = expressible(started_as.string()); !plain) return std::unexpected(plain.error());
  return started_as.string();
}

}  // namespace

Result<bool> GtkShell::login_start_enabled() {
  auto path = entry_path(config());
  if (!path) return std::unexpected(path.error());
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  bool loaded = g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, &error);
  if (!loaded) {
    bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    bool malformed = error != nullptr && error->domain == G_KEY_FILE_ERROR;
    std::string message = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    g_key_file_free(file);
    // A missing entry is off; so is one the session cannot read as a desktop entry.
    if (missing || malformed) return false;
    return fail("cannot read " + path->string() + ": " + message);
  }
  auto switched_off = [&](const char* key, gboolean off_value) {
    GError* key_error = nullptr;
    gboolean value = g_key_file_get_boolean(file, kGroup, key, &key_error);
    bool present = key_error == nullptr;
    g_clear_error(&key_error);
    return present && value == off_value;
  };
  bool enabled = g_key_file_has_group(file, kGroup) && !switched_off("Hidden", TRUE) &&
                 !switched_off("X-GNOME-Autostart-enabled", FALSE);
  g_key_file_free(file);
  return enabled;
}

Status GtkShell::turn_on_login_start() {
  auto path = entry_path(config());
  if (!path) return std::unexpected(path.error());
  auto program = program_path(program_path_);
  if (!program) return std::unexpected(program.error());
  std::string exec = exec_argument(*program);
  for (const std::string& arg : description().login_start_args) {
    if (auto plain = expressible(arg); !plain) return plain;
    exec += " " + exec_argument(arg);
  }

  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, kGroup, "Type", "Application");
  g_key_file_set_string(file, kGroup, "Name", config()->product_name.c_str());
  g_key_file_set_string(file, kGroup, "Exec", exec.c_str());
  g_key_file_set_string(file, kGroup, "Icon", config()->identifier.c_str());
  g_key_file_set_boolean(file, kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(file, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  g_key_file_free(file);

  std::string folder = path->parent_path().string();
  GError* error = nullptr;
  bool written = g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
                 g_file_set_contents(path->c_str(), data, static_cast<gssize>(length), &error);
  g_free(data);
  if (!written) {
    std::string message = error != nullptr ? error->message : std::strerror(errno);
    g_clear_error(&error);
    return fail("cannot write " + path->string() + ": " + message);
  }
  return {};
}

Status GtkShell::turn_off_login_start() {
  auto path = entry_path(config());
  if (!path) return std::unexpected(path.error());
  if (unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove " + path->string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace murlo::gtk
