// Window-state persistence: the size, position, maximised, decorations and full-screen state of
// every window not excluded (here: main), in one JSON file in the data folder. Visibility is never
// saved: the program shows its windows itself.
#include <algorithm>
#include <exception>
#include <map>

#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

constexpr guint kSaveDelayMs = 400;

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool has_position = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

}  // namespace

struct WindowStates {
  GtkShell* shell = nullptr;
  std::map<std::string, Geometry, std::less<>> known;  // what the file holds, updated as we go
  bool loaded = false;
  guint pending_save = 0;
  bool saving_stopped = false;  // an update's switch runs: nothing is written
  bool changed = false;         // a change seen meanwhile, saved once the switch rolls back
};

void GtkShell::make_window_states() {
  window_states_.reset(new WindowStates());
  window_states_->shell = this;
}

// A save still waiting points at the record: it goes with it.
void EndComponent::operator()(WindowStates* states) const {
  if (states->pending_save != 0) g_source_remove(states->pending_save);
  delete states;
}

namespace {

Result<std::filesystem::path> state_file(GtkShell& shell) {
  if (shell.config() == nullptr) return fail("no configuration");
  auto folder = shell.roaming_data_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string& name = shell.description().window_state.file_name;
  return *folder / shell.config()->identifier / (name.empty() ? ".window-state.json" : name);
}

bool excluded(GtkShell& shell, std::string_view label) {
  const auto& list = shell.description().window_state.excluded_windows;
  return std::find(list.begin(), list.end(), label) != list.end();
}

Json to_json(const Geometry& g) {
  Json value = Json::object();
  value["width"] = g.width;
  value["height"] = g.height;
  if (g.has_position) {
    value["x"] = g.x;
    value["y"] = g.y;
  }
  value["maximized"] = g.maximized;
  value["fullscreen"] = g.fullscreen;
  value["decorated"] = g.decorated;
  return value;
}

std::optional<Geometry> from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Geometry g;
  auto number = [&](const char* key, int& out) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return false;
    auto n = it->get<std::int64_t>();
    if (n < -1000000 || n > 1000000) return false;
    out = static_cast<int>(n);
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = value.find(key);
    if (it != value.end() && it->is_boolean()) out = it->get<bool>();
  };
  if (!number("width", g.width) || !number("height", g.height) || g.width < 1 || g.height < 1) {
    return std::nullopt;
  }
  g.has_position = number("x", g.x) && number("y", g.y);
  flag("maximized", g.maximized);
  flag("fullscreen", g.fullscreen);
  flag("decorated", g.decorated);
  return g;
}

void load(GtkShell& shell) {
  WindowStates& s = shell.window_states();
  if (s.loaded) return;
  s.loaded = true;
  auto path = state_file(shell);
  if (!path) return;
  auto text = shell.read_file(*path);
  if (!text) return;
  Json value = Json::parse(*text, nullptr, false);
  if (!value.is_object()) return;  // a damaged file is forgotten, not fatal
  for (auto& [label, entry] : value.items()) {
    if (auto g = from_json(entry)) s.known[label] = *g;
  }
}

void write_file(GtkShell& shell) {
  WindowStates& s = shell.window_states();
  auto path = state_file(shell);
  if (!path) return;
  Json value = Json::object();
  for (const auto& [label, g] : s.known)
    value[label] = to_json(g);
  if (!shell.create_folders(path->parent_path())) return;
  (void)shell.store_file(*path, value.dump());
}

// Reads the window as it is now. The size and position are kept from before while the window is
// maximised or full screen, so leaving that state later finds the user's own geometry again.
void observe(ShellWindow& window) {
  GtkWindow* w = GTK_WINDOW(window.window.get());
  GdkWindow* gdk_window = gtk_widget_get_window(window.window.get());
  if (gdk_window == nullptr || !gtk_widget_get_visible(window.window.get())) return;
  Geometry& g = window.shell->window_states().known[window.label];
  GdkWindowState state = gdk_window_get_state(gdk_window);
  g.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  g.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  g.decorated = gtk_window_get_decorated(w) != FALSE;
  if (!g.maximized && !g.fullscreen) {
    gtk_window_get_size(w, &g.width, &g.height);
    gtk_window_get_position(w, &g.x, &g.y);
    g.has_position = true;
  }
}

gboolean save_later(gpointer data) {
  WindowStates& s = *static_cast<WindowStates*>(data);
  s.pending_save = 0;
  guarded("saving the window state", [&]() { write_file(*s.shell); });
  return G_SOURCE_REMOVE;
}

void changed(ShellWindow& window) {
  guarded("observing the window state", [&]() {
    observe(window);
    // A drag or a resize reports many steps; write once it settles.
    WindowStates& s = window.shell->window_states();
    if (s.saving_stopped) {
      s.changed = true;
      return;
    }
    if (s.pending_save != 0) g_source_remove(s.pending_save);
    s.pending_save = g_timeout_add(kSaveDelayMs, save_later, &s);
  });
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  changed(*static_cast<ShellWindow*>(data));
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  changed(*static_cast<ShellWindow*>(data));
  return FALSE;
}

// The saved rectangle must still meet a monitor; otherwise the window keeps its default place
// rather than opening where nobody can see it.
bool on_some_monitor(const Geometry& g) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    GdkRectangle saved{g.x, g.y, g.width, g.height};
    if (gdk_rectangle_intersect(&area, &saved, nullptr)) return true;
  }
  return false;
}

}  // namespace

void restore_window_state(GtkShell& shell, ShellWindow& window) {
  if (excluded(shell, window.label)) return;
  WindowStates& s = shell.window_states();
  load(shell);
  GtkWindow* w = GTK_WINDOW(window.window.get());
  if (auto it = s.known.find(window.label); it != s.known.end()) {
    const Geometry& g = it->second;
    gtk_window_set_decorated(w, g.decorated ? TRUE : FALSE);
    gtk_window_set_default_size(w, g.width, g.height);
    gtk_window_resize(w, g.width, g.height);
    if (g.has_position && on_some_monitor(g)) gtk_window_move(w, g.x, g.y);
    if (g.maximized) gtk_window_maximize(w);
    if (g.fullscreen) gtk_window_fullscreen(w);
  }
  GtkWidget* widget = window.window.get();
  window.signals.emplace_back(
      widget, g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &window));
  window.signals.emplace_back(
      widget, g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), &window));
}

void save_window_state(GtkShell& shell) {
  WindowStates& s = shell.window_states();
  if (!s.loaded || s.saving_stopped)
    return;  // no window was restored or watched, or the folder is away
  if (s.pending_save != 0) {
    g_source_remove(s.pending_save);
    s.pending_save = 0;
  }
  for (const auto& [label, g] : std::map<std::string, Geometry, std::less<>>(s.known)) {
    if (ShellWindow* window = shell.find(label)) observe(*window);
  }
  write_file(shell);
}

void stop_saving_window_state(GtkShell& shell) {
  save_window_state(shell);
  WindowStates& s = shell.window_states();
  s.saving_stopped = true;
  s.changed = false;
}

void save_window_state_again(GtkShell& shell) {
  WindowStates& s = shell.window_states();
  if (!s.saving_stopped) return;
  s.saving_stopped = false;
  if (s.changed) s.pending_save = g_timeout_add(kSaveDelayMs, save_later, &s);
}

}  // namespace murlo::gtk
