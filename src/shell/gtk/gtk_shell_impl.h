#pragma once
// The GTK shell's internals, shared by the files of this folder. Each component of the contract
// lives in a file of its own (windows, pages, tray, shortcuts, ...).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"

namespace murlo::gtk {

// The XDG desktop portal: its bus name and its one object, whatever interface is asked.
inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Every GLib, GTK and WebKit callback (and every thread the shell starts) runs its work through
// `guarded`: nothing may unwind into GLib's C frames, and every failure there is reported the same
// way, as one line "[murlo] <what> failed: <why>" on standard error. The callback then answers
// `fallback` (what GLib expects when nothing was done).
inline void report_callback_failure(const char* what, const char* why) {
  if (why != nullptr) {
    g_printerr("[murlo] %s failed: %s\n", what, why);
  } else {
    g_printerr("[murlo] %s failed\n", what);
  }
}

template <typename F>
auto guarded(const char* what, F&& f, decltype(f()) fallback) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    report_callback_failure(what, e.what());
  } catch (...) {
    report_callback_failure(what, nullptr);
  }
  return fallback;
}

// The same for work that answers nothing.
template <typename F>
requires std::is_void_v<std::invoke_result_t<F&>>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    report_callback_failure(what, e.what());
  } catch (...) {
    report_callback_failure(what, nullptr);
  }
}

class GtkShell;
struct DesktopAppearance;

// The desktop components' state: one record each, owned by the shell. Each is defined in its
// component's own file, which also ends it (closing what it holds open), so GtkShell holds them
// without seeing inside.
struct Tray;
struct Shortcuts;
struct InstanceGuard;
struct WindowStates;
class DesktopPortal;
struct EndComponent {
  void operator()(DesktopPortal* portal) const;
  void operator()(Tray* tray) const;
  void operator()(Shortcuts* shortcuts) const;
  void operator()(InstanceGuard* guard) const;
  void operator()(WindowStates* states) const;
};
template <typename T>
using ComponentPtr = std::unique_ptr<T, EndComponent>;

// The X server's current time for `window` (GDK_CURRENT_TIME when not on X11 or not realized).
// Kept in a file of its own: Xlib's macros clash with the contract's names.
guint32 x11_server_time(GdkWindow* window);
// The theme variant the window manager draws the window with ("dark", "light"; _GTK_THEME_VARIANT).
void x11_set_theme_variant(GdkWindow* window, const char* variant);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW). Tests only.
bool x11_send_delete_request(GdkWindow* window);

// One window with its web view. Owned by the shell's window table; lives on the UI thread.
struct ShellWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GObjectPtr<GtkWidget> window;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
  std::deque<SignalConnection> signals;
  std::vector<WindowEventHandler> handlers;
  std::function<bool(const Url&)> on_navigation;
  std::function<void(const Url&)> on_new_window;
  std::function<void(const Url&, PageLoadEvent)> on_page_load;
  bool resizable = true;
  bool microphone = false;  // the window's attributes: see WindowSpec
  bool own_web_process = false;
  bool transparent = false;
  bool click_through = false;
  WindowTheme theme = WindowTheme::FollowSystem;
  // The transparent band around the page where the shell draws the window's shadow (logical
  // pixels, each side; 0 without a shadow). Positions and sizes the program sees leave it out.
  int shadow_margin = 0;
  // The address of the document the view last committed: the only page that may call.
  std::optional<Url> committed;
  std::uint64_t next_listener_id = 1;
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
  bool placed = false;
  // The current load met a certificate that is not trusted: it stays refused, not reported as
  // a failed load.
  bool tls_refused = false;
};

class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv, GtkShellOptions options);
  ~GtkShell() override;

  Status build(AppDescription description, std::shared_ptr<const AppConfig> config) override;
  void run(std::function<void(RunEvent)> on_run_event) override;
  Status request_exit(int code) override;
  void teardown() override;
  void exit_process(int code) override;
  void restart() override;

  std::string platform_name() const override;
  std::string platform_arch() const override;
  Result<std::filesystem::path> roaming_data_folder() const override;

  bool is_ui_thread() const override;
  Status post_to_ui_thread(std::function<void()> closure) override;

  Status create_window(const WindowSpec& spec) override;
  bool window_exists(std::string_view label) override;
  Status add_window_event_handler(std::string_view label, WindowEventHandler handler) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Status set_window_position(std::string_view label, PhysicalPosition position) override;
  Result<PhysicalPosition> window_corner_position(std::string_view label) override;
  Status set_window_size(std::string_view label, double width, double height) override;
  Status set_window_theme(std::string_view label, WindowTheme theme) override;
  Status set_click_through(std::string_view label, bool ignore_mouse) override;

  Result<PhysicalPoint> pointer_location() override;
  Result<std::optional<Monitor>> display_at_point(double x, double y) override;
  Result<std::optional<Monitor>> primary_display() override;

  Status send_page_event(std::string_view label, std::string_view event,
                         std::optional<std::string> payload_json) override;
  Status run_script_in_page(std::string_view label, std::string script) override;
  Status load_url(std::string_view label, const Url& address) override;

  Result<MenuItemHandle> create_menu_item(std::string_view id, std::string_view text,
                                          bool enabled) override;
  Result<MenuHandle> create_menu(const std::vector<MenuItemHandle>& items) override;
  Status create_tray(TraySpec spec) override;
  Status relabel_menu_entry(MenuItemHandle item, std::string_view text) override;
  Status menu_insert(MenuHandle menu, MenuItemHandle item, std::size_t position) override;
  Status menu_append(MenuHandle menu, MenuItemHandle item) override;
  Status menu_remove(MenuHandle menu, MenuItemHandle item) override;

  Status register_shortcut(const Shortcut& shortcut) override;
  void unregister_all_shortcuts() override;
  void bind_shortcuts(std::vector<ShortcutRequest> requests, ShortcutVerdict verdict) override;

  Result<bool> login_start_enabled() override;
  Status turn_on_login_start() override;
  Status turn_off_login_start() override;

  void open_url_externally(const Url& address, std::move_only_function<void(Status)> done) override;

  Result<HttpResponse> http_get(const HttpRequest& request) override;
  Status start_installer(std::string_view file_name, std::span<const std::uint8_t> bytes,
                         const std::vector<std::string>& args) override;
  bool can_replace_program() const override;
  Status replace_program(std::span<const std::uint8_t> bytes, const std::vector<std::string>& args,
                         WhenUp when_up) override;
  Result<Answer> pass_to_new_program(std::string_view command, const Json& args) override;
  std::vector<std::string> current_args() const override;

  Result<std::string> read_file(const std::filesystem::path& path) override;
  Status store_file(const std::filesystem::path& path, std::string_view bytes) override;
  Status store_file_durably(const std::filesystem::path& path, std::string_view bytes) override;
  Status create_folders(const std::filesystem::path& path) override;
  Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status remove_file(const std::filesystem::path& path) override;
  Result<std::optional<std::filesystem::path>> move_file_aside(const std::filesystem::path& path,
                                                               std::string_view mark) override;
  Status flush_folder(const std::filesystem::path& path) override;

  Status start_thread(std::function<void()> body, ThreadOptions options = {}) override;
  void pause_thread(std::chrono::nanoseconds duration) override;
  MonotonicInstant monotonic_now() override;
  std::int64_t wall_clock_ns() override;

  void write_stderr_line(std::string_view line) override;

  void hold_ending_signals() override;
  int noted_ending_signal() const override;
  int release_ending_signals() override;

  // ---- Shared between the files of this folder (UI thread unless said otherwise) ----
  const AppConfig* config() const { return config_.get(); }
  const GtkShellOptions& options() const { return options_; }
  const AppDescription& description() const { return description_; }
  // The components' records (each defined in its component's file), made with the shell.
  Tray& tray() { return *tray_; }
  Shortcuts& shortcuts() { return *shortcuts_; }
  InstanceGuard& instance_guard() { return *instance_guard_; }
  WindowStates& window_states() { return *window_states_; }
  // The desktop portal (portal.cpp): made at its first use, which build() makes, once the
  // configuration names the program.
  DesktopPortal& desktop_portal();
  ShellWindow* find(std::string_view label);
  void report_window_event(ShellWindow& window, WindowEvent& event);
  // Called when GTK destroyed a window: drops it from the table.
  void forget_window(ShellWindow& window);
  // Runs the work on the UI thread and waits for it (directly when already there).
  template <typename F>
  auto on_ui(F&& work) -> decltype(work());

  // Pages (gtk_pages.cpp).
  Status prepare_web_context();
  // Keeps the cookies with an expiry in a private store in the web view's data folder, read at
  // the next start; in memory only, with a line on standard error, when the store cannot be used.
  void keep_cookies(const std::filesystem::path& folder);
  // Sets how the web processes paint; in the constructor, before any other thread exists.
  static void choose_page_painting();
  Result<GObjectPtr<WebKitWebView>> make_web_view(ShellWindow& window, const WindowSpec& spec);
  void page_call(ShellWindow& window, std::string_view message, WebKitScriptMessageReply* reply,
                 JSCContext* context);
  Status deliver_page_event(ShellWindow& window, std::string_view event,
                            const std::optional<std::string>& payload_json);
  // Light and dark (appearance.cpp): the desktop's preference for every window, a window's own
  // theme for that window alone.
  void watch_desktop_appearance();
  void stop_watching_desktop_appearance();
  void set_portal_preference(std::optional<bool> dark);
  void apply_appearance();
  void apply_window_theme(ShellWindow& window);

  // Test hook: an async function body run in the page's world, its result as JSON text.
  void run_async_in_page(std::string_view label, std::string body,
                         std::function<void(Result<std::string>)> done);

 private:
  void apply_window_attributes(ShellWindow& window, const WindowSpec& spec);
  void connect_window_signals(ShellWindow& window);
  void destroy_windows();
  [[noreturn]] void end_process(int code);

  int argc_;
  char** argv_;
  GtkShellOptions options_;
  std::thread::id ui_thread_;
  // The running executable's path, read once at start: once an update has put a new file there,
  // /proc/self/exe no longer names it.
  std::filesystem::path program_path_;
  // The new program of an update, once it is up: it takes the commands passed on to it.
  pid_t new_program_ = 0;
  std::filesystem::path new_program_socket_;
  // How many commands have been passed on to it: each one's token.
  std::uint64_t passed_commands_ = 0;
  AppDescription description_;
  std::shared_ptr<const AppConfig> config_;
  bool built_ = false;
  std::function<void(RunEvent)> on_run_event_;
  int exit_code_ = 0;
  GObjectPtr<WebKitWebContext> web_context_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  // Created once, kept until the process ends: D-Bus calls still on their way point at it.
  DesktopAppearance* appearance_ = nullptr;
  std::optional<bool> portal_dark_;  // none: no portal, or it states no preference
  bool applying_appearance_ = false;
  // Each made by its component's file, in the constructor.
  void make_tray();
  void make_shortcuts();
  void make_instance_guard();
  void make_window_states();
  // Declared first, so it ends after the components that call through it.
  ComponentPtr<DesktopPortal> portal_;
  ComponentPtr<Tray> tray_;
  ComponentPtr<Shortcuts> shortcuts_;
  ComponentPtr<InstanceGuard> instance_guard_;
  ComponentPtr<WindowStates> window_states_;
};

template <typename F>
auto GtkShell::on_ui(F&& work) -> decltype(work()) {
  auto answer = run_on_ui_thread_and_wait(*this, std::forward<F>(work));
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

}  // namespace murlo::gtk
