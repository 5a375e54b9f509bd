#pragma once
// The platform contract. Everything the program asks of the desktop (windows, pages, the tray,
// system-wide shortcuts, start at login, the URL opener, single instance, window state, the
// updater's transport and installer, files, threads and clocks) goes through `Shell`.
//
// Two implementations: src/shell/headless (in-process, deterministic, virtual time; tests) and
// src/shell/gtk (GTK 3 + WebKitGTK). The program never includes a platform header.
//
// Rules that hold for every operation:
// - Failures are values (Result / Status); no exception crosses this interface.
// - Window operations name their window by label. An operation on a label that has no window
//   (never created, or closed by the user) fails.
// - Window, menu and page operations may be called from any thread. When called off the UI
//   thread they are carried to it; operations that answer something wait for the answer.
// - Handlers registered with the shell are called on the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_config.h"
#include "support/result.h"
#include "support/url.h"

namespace murlo {

using Json = nlohmann::json;

// The origin every shell serves the embedded pages from: its own scheme and a fixed host
// ("murlo://localhost/bar.html").
inline constexpr std::string_view kLocalScheme = "murlo";
inline constexpr std::string_view kLocalHost = "localhost";

// ---- Geometry ---------------------------------------------------------------------------------

// A monitor in physical pixels on the virtual desktop, with its scale (physical per logical px).
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

struct PhysicalPoint {  // the cursor, physical desktop coordinates
  double x = 0;
  double y = 0;
};

struct PhysicalPosition {  // a window's outer top-left corner, physical pixels
  std::int32_t x = 0;
  std::int32_t y = 0;
};

enum class WindowTheme { Light, Dark, FollowSystem };

// ---- Windows and pages ------------------------------------------------------------------------

// Failed: a load of the top-level page did not complete at the network (the server unreachable,
// the connection dropped, ...), or was answered with a gateway's error (502, 503, 504). Neither
// the web engine's error text nor the gateway's page is shown: the window keeps what it showed
// until the handler loads another page. A load given up for another (a new navigation, a stop)
// is not a failure, and neither is a certificate that is not trusted: that load stays refused,
// as the web engine shows it. A load the network gave up with no newer load in its place (it
// never learnt why) is a failure, even when the cause was such a certificate: the page behind it
// is not shown either way.
enum class PageLoadEvent { Started, Finished, Failed };

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,  // `focused` says gained (true) or lost (false)
  ScaleFactorChanged,
  DragDrop,
  ThemeChanged,
  // The process that ran the window's page ended (a crash, a kill, out of memory): the window
  // shows nothing that runs until the program loads a page into it again. `reason` says why,
  // in the web engine's terms.
  PageEnded,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  bool focused = false;
  // CloseRequested only: the handler calls prevent_close() to cancel the close.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
  std::string reason = {};  // PageEnded only
};

using WindowEventHandler = std::function<void(std::string_view label, WindowEvent& event)>;

struct WindowSpec {
  std::string label;
  std::string page;  // an embedded page, e.g. "index.html"
  std::string title;
  double width = 800;  // inner size, logical px
  double height = 600;
  std::optional<double> min_width;  // smallest inner size, logical px
  std::optional<double> min_height;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<bool> shadow;  // undecorated windows only; absent: the shell's default
  bool focused = true;         // gets the focus when created
  bool focusable = true;       // can take the focus at all
  bool page_focus = true;      // the page takes the focus when loaded

  // What the window's page may do and where it runs. A shell decides these by the attributes
  // alone, never by the label.
  //
  // The page may record from a microphone: media capture is on for it, and while it shows one
  // of the embedded pages it is granted audio input and the list of devices (never a camera or
  // the screen), without waiting for the window to get the focus. Every other page is refused.
  bool microphone = false;
  // The page runs in a web process of its own. Without it, the windows share one web process
  // (and one is cheaper than several); a window that loads remote pages asks for its own, so
  // those pages never share a process with the embedded pages and their commands. Pages in the
  // shared process are painted without compositing (see-through windows excepted).
  bool own_web_process = false;

  // Handlers of the window's page (main only). Absent: everything allowed / nothing reported.
  // Navigation filter: true lets the page navigate to the address.
  std::function<bool(const Url& address)> on_navigation;
  // A request for a new window (window.open, a link to a new window) that a click or a key of
  // the user caused; the shell drops every other one. The shell never opens a window.
  std::function<void(const Url& address)> on_new_window;
  std::function<void(const Url& address, PageLoadEvent event)> on_page_load;
};

// ---- Commands ---------------------------------------------------------------------------------

// A command's answer: a JSON value, JSON text written by the program itself (records that keep
// their declared key order), or an error text that makes the page's call fail.
struct JsonText {
  std::string text;
};
struct CommandError {
  std::string message;
};
using Answer = std::variant<Json, JsonText, CommandError>;

// A page's call of a native command, after the shell's access check admitted it. Move-only: it
// is answered exactly once (answer()) or declined (decline(): the shell then answers
// "Command <name> not found"). A command dropped without either is declined.
class Command {
 public:
  using Responder = std::function<void(std::optional<Answer>)>;  // nullopt: declined

  Command(std::string name, std::string window, std::string page_url, Json args,
          Responder responder);
  // A call whose arguments came as raw bytes instead of a JSON object.
  static Command with_bytes_payload(std::string name, std::string window, std::string page_url,
                                    Responder responder);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  const std::string& name() const { return name_; }
  const std::string& window() const { return window_; }
  const std::string& page_url() const { return page_url_; }
  bool has_bytes_payload() const { return bytes_payload_; }
  const Json& args() const { return args_; }  // an object (or whatever the page sent)

  void answer(Answer answer);
  void decline();
  bool answered() const { return !responder_; }

 private:
  std::string name_;
  std::string window_;
  std::string page_url_;
  Json args_;
  bool bytes_payload_ = false;
  Responder responder_;
};

// Answers true when the command was taken (answered now or later), false to decline it.
using CommandRouter = std::function<bool(Command command)>;

// ---- Tray and menus ---------------------------------------------------------------------------

struct MenuItemHandle {
  std::uint64_t value = 0;
  friend bool operator==(MenuItemHandle, MenuItemHandle) = default;
};
struct MenuHandle {
  std::uint64_t value = 0;
  friend bool operator==(MenuHandle, MenuHandle) = default;
};

struct TraySpec {
  std::string id;  // "murlo"
  MenuHandle menu;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  std::function<void(std::string_view item_id)> on_menu_event;
};

// ---- Shortcuts --------------------------------------------------------------------------------

// A system-wide shortcut: a set of modifiers and one key, the key named by its UI Events
// KeyboardEvent code value ("KeyV", "Space", "F5", "NumpadAdd", ...).
struct Shortcut {
  bool alt = false;
  bool control = false;
  bool shift = false;
  bool super = false;
  std::string code;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutEventKind { Pressed, Released };

using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutEventKind kind)>;

// One shortcut of the set the program hands to the system at once: the name the system keeps it
// under (stable across launches) and the text the system shows the user for it.
struct ShortcutRequest {
  std::string id;
  std::string description;
  Shortcut shortcut;
};

// The system's verdict on a set of shortcut requests: one flag per request, in their order.
using ShortcutVerdict = std::function<void(const std::vector<bool>& accepted)>;

// ---- HTTP (the updater's transport) -------------------------------------------------------------

struct HttpRequest {
  std::string url;  // https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than 1 byte/s for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
  std::size_t max_body_bytes = 512u * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// ---- Start-up description -----------------------------------------------------------------------

struct WindowStateSettings {
  std::string file_name = ".window-state.json";
  std::vector<std::string> excluded_windows;  // "bar", "toast"
  // Saved and restored: size, position, maximised, decorations, full screen; never visibility.
};

enum class RunEvent { Ready, ExitRequested, Exit };

// What app_main hands the shell: the six components' settings, in their initialisation order
// (single instance, URL opener, updater, start at login, window state, global shortcuts), and the
// program's handlers.
struct AppDescription {
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::vector<std::string> login_start_args;  // none
  WindowStateSettings window_state;
  ShortcutHandler on_global_shortcut;
  CommandRouter router;
  std::function<Status()> setup;
  WindowEventHandler on_window_event;
  // Commands the previous program of an update passes on once this one is up (the captures it
  // kept during the switch, pass_to_new_program): their name, their arguments and where their
  // answer goes back to the previous program (nullopt: declined). The program decides whose
  // command each one is.
  std::function<void(std::string name, Json args, Command::Responder answer)> on_passed_command;
};

// ---- Updates ----------------------------------------------------------------------------------

// What an update's switch asks of the program's pages once the new program is up, before the
// windows go: `ask` asks them for what they still hold (a recording under way) and answers
// whether it asked. If it did, the event loop turns until `answered` is true (the pages' answer
// came through the loop) or `patience` has passed; only then does teardown run.
struct WhenUp {
  std::move_only_function<bool()> ask;
  std::move_only_function<bool()> answered;
  std::chrono::milliseconds patience{0};
};

// ---- Threads ----------------------------------------------------------------------------------

struct ThreadOptions {
  std::string name;            // empty: unnamed
  std::size_t stack_size = 0;  // 0: the default
};

using MonotonicInstant = std::chrono::nanoseconds;  // since an arbitrary fixed point

// ---- The contract -----------------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // Life cycle. build() initialises the components in the description's order; a second launch
  // hands over to the running instance and ends the process with code 0 inside it. run() enters
  // the event loop: it calls the set-up hook once when the loop is ready (a set-up error is fatal:
  // message on standard error, exit code 101) and then `on_run_event` for every run event. The real
  // shells never return from run(); the headless shell returns once set-up has run.
  virtual Status build(AppDescription description, std::shared_ptr<const AppConfig> config) = 0;
  virtual void run(std::function<void(RunEvent)> on_run_event) = 0;
  // Asks the event loop to exit with this code (ExitRequested, then Exit are reported).
  virtual Status request_exit(int code) = 0;
  // Removes the tray icon and closes the windows.
  virtual void teardown() = 0;
  // Ends the process now with this code. The real shells do not return; the headless shell
  // records the code and returns.
  virtual void exit_process(int code) = 0;
  // Starts a new instance of the program and ends this one (after teardown).
  virtual void restart() = 0;

  // -- Ending signals: SIGTERM, SIGINT and SIGHUP (a log-out, ^C, a closed terminal) --
  // Without a hold they end the process at once. From hold_ending_signals() until
  // release_ending_signals() they are noted instead, so that an update's switch can finish its
  // way out first; the program then acts on the one noted.
  virtual void hold_ending_signals() = 0;
  // The first ending signal noted since the hold began (0: none). Any thread.
  virtual int noted_ending_signal() const = 0;
  // Ends the hold (the usual handling is back) and answers the signal noted meanwhile (0: none).
  virtual int release_ending_signals() = 0;

  // Platform identity: "windows"/"x86_64" headless; "linux"/the machine's architecture on GTK.
  virtual std::string platform_name() const = 0;
  virtual std::string platform_arch() const = 0;

  // The user's roaming application-data folder (GTK: $XDG_DATA_HOME or ~/.local/share).
  virtual Result<std::filesystem::path> roaming_data_folder() const = 0;

  // -- UI thread --
  virtual bool is_ui_thread() const = 0;
  // Runs the closure on the UI thread: at once when called there, otherwise when the loop turns.
  virtual Status post_to_ui_thread(std::function<void()> closure) = 0;

  // -- Windows --
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool window_exists(std::string_view label) = 0;  // find_window
  virtual Status add_window_event_handler(std::string_view label, WindowEventHandler handler) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) = 0;
  virtual Status set_window_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Result<PhysicalPosition> window_corner_position(std::string_view label) = 0;
  virtual Status set_window_size(std::string_view label, double width,
                                 double height) = 0;  // logical
  virtual Status set_window_theme(std::string_view label, WindowTheme theme) = 0;
  virtual Status set_click_through(std::string_view label, bool ignore_mouse) = 0;

  // -- Monitors and cursor --
  virtual Result<PhysicalPoint> pointer_location() = 0;
  virtual Result<std::optional<Monitor>> display_at_point(double x, double y) = 0;
  virtual Result<std::optional<Monitor>> primary_display() = 0;

  // -- Pages --
  // A named event with a JSON text payload (nullopt: no payload) to the window's own page.
  virtual Status send_page_event(std::string_view label, std::string_view event,
                                 std::optional<std::string> payload_json) = 0;
  // Evaluates a script in the window's page; nothing comes back.
  virtual Status run_script_in_page(std::string_view label, std::string script) = 0;
  // Makes the window's page load an address.
  virtual Status load_url(std::string_view label, const Url& address) = 0;

  // -- Tray and menus --
  virtual Result<MenuItemHandle> create_menu_item(std::string_view id, std::string_view text,
                                                  bool enabled) = 0;
  virtual Result<MenuHandle> create_menu(const std::vector<MenuItemHandle>& items) = 0;
  virtual Status create_tray(TraySpec spec) = 0;
  virtual Status relabel_menu_entry(MenuItemHandle item, std::string_view text) = 0;
  virtual Status menu_insert(MenuHandle menu, MenuItemHandle item, std::size_t position) = 0;
  virtual Status menu_append(MenuHandle menu, MenuItemHandle item) = 0;
  virtual Status menu_remove(MenuHandle menu, MenuItemHandle item) = 0;

  // -- System-wide shortcuts (UI thread) --
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual void unregister_all_shortcuts() = 0;
  // Replaces every shortcut the program holds with `requests` (none: it holds none) and hands the
  // system's verdict to `verdict`, on the UI thread, at least once. Key grabs answer before this
  // returns; the desktop portal answers later (it may ask the user first) and again whenever the
  // desktop changes what it binds, until the next call replaces the set. The UI thread never
  // waits for such a system. The default registers the requests one by one.
  virtual void bind_shortcuts(std::vector<ShortcutRequest> requests, ShortcutVerdict verdict) {
    unregister_all_shortcuts();
    std::vector<bool> accepted;
    for (const ShortcutRequest& request : requests) {
      accepted.push_back(register_shortcut(request.shortcut).has_value());
    }
    if (verdict) verdict(accepted);
  }

  // -- Start at login --
  virtual Result<bool> login_start_enabled() = 0;
  virtual Status turn_on_login_start() = 0;
  virtual Status turn_off_login_start() = 0;

  // -- URL opener: hands an https or mailto address to the system's default handler --
  // `done` receives the launch's outcome once, on the UI thread: success when the handler was
  // started, the error when it could not be. Nobody waits for it: the call returns at once (on
  // the UI thread `done` may already have run when the outcome was known at once).
  virtual void open_url_externally(const Url& address,
                                   std::move_only_function<void(Status)> done) = 0;

  // -- Updater: transport and installer --
  virtual Result<HttpResponse> http_get(const HttpRequest& request) = 0;
  // Runs teardown, writes the installer to a private folder and starts it with these arguments,
  // detached. Success means the installer started; the caller then ends the process. A Windows
  // installer package (a name ending in ".msi") is started through "msiexec.exe" of the system
  // folder as "/i" <package> followed by these arguments.
  virtual Status start_installer(std::string_view file_name, std::span<const std::uint8_t> bytes,
                                 const std::vector<std::string>& args) = 0;
  // Whether this user can replace the running program's executable. False for an install it
  // cannot write (a system-wide one, a read-only folder): whoever installed it updates it.
  virtual bool can_replace_program() const = 0;
  // Puts a new executable of the program (`bytes`) in place of the running one, starts it with
  // these arguments, detached, and waits until it is up: it holds the single-instance guard and
  // its event loop answers. The wait is bounded, and the event loop keeps turning meanwhile, so
  // windows, tray and pages stay alive (once the loop has ended, as when the program quits, the
  // windows and tray go first). Throughout the switch the guard is never free: the new program
  // takes over the held lock, and launches meanwhile reach whichever program ends up holding it.
  // The program's system-wide shortcuts are let go before the new program starts, so that it
  // can take the same ones. Once the new program is up, the pages are asked for what they still
  // hold and their answer awaited, bounded (WhenUp). Success means the new program is up and
  // teardown has run; the caller then passes on what it kept (pass_to_new_program) and
  // ends the process. On failure (the file cannot be written, the new program cannot be
  // started, ends, is not up in time, or an ending signal is noted meanwhile) everything is
  // rolled back first: the new program's processes are ended, the old executable is back under
  // its name, the folder synced, and the running program keeps its windows, tray, window state,
  // guard and shortcuts.
  virtual Status replace_program(std::span<const std::uint8_t> bytes,
                                 const std::vector<std::string>& args, WhenUp when_up) = 0;
  // After replace_program succeeded: hands a command to the new program (its
  // on_passed_command) and answers the new program's answer (a refusal included). While the new
  // program runs without answering it is asked again, bounded, without taking the command
  // twice. Fails only once the new program has ended, by itself or, when it did not answer in
  // time, ended here: the data folder is then this program's again.
  virtual Result<Answer> pass_to_new_program(std::string_view command, const Json& args) = 0;
  // The program's current command-line arguments (without the program name).
  virtual std::vector<std::string> current_args() const = 0;

  // -- Files --
  virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
  // Writes the file whole, private to the user: a temporary file beside it (never followed
  // through a symbolic link), flushed to stable storage, renamed over the file, the folder
  // flushed. A crash or power loss leaves the old file or the new one, never a mix. Once the
  // rename is done the file is stored: every reader and the next start find the new one. So a
  // folder flush that fails after it is no failure, only one line on standard error (a power
  // loss may still bring the old file back); creating, writing or flushing the temporary file
  // and the rename are failures, and leave the old file.
  virtual Status store_file(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Creates a new file, private to the user (an existing name is an error), and flushes all
  // bytes to stable storage before answering; a file it could not finish is removed.
  virtual Status store_file_durably(const std::filesystem::path& path, std::string_view bytes) = 0;
  // The folder and every missing parent, private to the user. Each folder it creates is flushed
  // into its parent, so a file stored in it later is not lost with the folder in a crash or
  // power loss.
  virtual Status create_folders(const std::filesystem::path& path) = 0;
  // Flushes the folder's entries (names added, renamed or removed in it) to stable storage: a
  // file stored durably is found under its new name after a power loss only once its folder
  // has been flushed too.
  virtual Status flush_folder(const std::filesystem::path& path) = 0;
  // Renames `from` over `to` in one step, then flushes the folder entry to stable storage. As
  // for store_file, only a failed rename is a failure; a failed folder flush after it is one
  // line on standard error.
  virtual Status replace_file(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  virtual Status remove_file(const std::filesystem::path& path) = 0;
  // Moves the file at `path` to a new name beside it, `<path><mark>` or, while an entry has that
  // name, `<path><mark>-2`, `-3` and so on: it never replaces another entry, on any file system
  // (where a rename cannot refuse a taken name, by another way that can). Then flushes the
  // folder; as for replace_file, a failed flush once the file is moved is no failure, only one
  // line on standard error. Answers the new name, or none when there is nothing at `path`; a
  // failure leaves the file at `path`, with at most an extra name of it (or a copy) beside it.
  virtual Result<std::optional<std::filesystem::path>> move_file_aside(
      const std::filesystem::path& path, std::string_view mark) = 0;

  // -- Threads and time --
  virtual Status start_thread(std::function<void()> body, ThreadOptions options = {}) = 0;
  virtual void pause_thread(std::chrono::nanoseconds duration) = 0;
  virtual MonotonicInstant monotonic_now() = 0;
  // Wall clock: nanoseconds since 1970-01-01 00:00 UTC (negative before it).
  virtual std::int64_t wall_clock_ns() = 0;

  // -- Diagnostics: the one standard-error channel the program uses --
  virtual void write_stderr_line(std::string_view line) = 0;
};

// Runs `work` on the UI thread and waits for its answer (directly when already there).
// Answers an error when the closure could not be posted.
template <typename F>
auto run_on_ui_thread_and_wait(Shell& shell, F&& work) -> Result<decltype(work())>;

}  // namespace murlo

#include "shell/shell_inl.h"
