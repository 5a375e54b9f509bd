#pragma once
// The in-process shell the core tests run on. It implements `Shell` and adds a control surface
// for the test: virtual time, the UI thread's queue, failure injection, and a structured log of
// every operation the program asked for.
//
// Threads and time
// - The UI thread is the thread that constructed the shell (the test thread). Closures posted
//   from it run at once; closures posted from other threads wait in a queue that `pump()`,
//   `settle()`, `advance()` and `PendingReply::wait()` run on the test thread.
// - Window, page, menu, tray, shortcut, monitor, cursor and exit operations called off the UI
//   thread are carried to it and the caller waits for their answer, as on the real shells.
// - Clocks are virtual. Threads started with start_thread that call pause_thread sleep until
//   advance() reaches their wake time; they never sleep for real. advance() wakes sleepers one
//   at a time in wake-time order (ties: the one that went to sleep first), sets the clocks to
//   each wake time and waits, pumping the UI queue, until every such thread is paused again,
//   finished, or waiting for a carried operation while nothing is left to pump.
// - pause_thread called on the UI thread itself advances virtual time by the duration (with the
//   same waking and pumping as advance()).
// - pause_thread on a thread the shell did not start (a thread pool's worker) sleeps in virtual
//   time too and is woken in order, but advance() does not wait for it afterwards.
// - Destroying the shell (or stop_threads()) ends its threads: a thread in pause_thread leaves it
//   by a private exception that only the start_thread wrapper catches, carried operations
//   answer an error, queued closures still run, and every thread is joined. A body that
//   swallows every exception (catch (...)) around pause_thread in an endless loop would keep
//   the destructor waiting; stop_threads() reports such a thread after the settle timeout.
// - A thread body that ends by an exception is recorded ("thread_failed") and the thread ends,
//   as a failing thread would end on its own (with its locks poisoned by the unwinding).
//
// Windows and pages
// - Only the test makes things happen that a user or a page would: fire_focus, request_close,
//   attempt_navigation, fire_page_load, ... The program's own operations change state without
//   side events: focus_window or show_window deliver no Focused event, load_url records the
//   address but reports no page load, so every event a test sees is one it fired.
//
// The control surface is for the test thread only (the UI thread); it throws std::logic_error
// when called elsewhere, and std::invalid_argument for an address that does not parse.
//
// A typical test:
//   HeadlessShell shell;
//   shell.set_roaming_data_folder(temp_dir);
//   ASSERT_TRUE(shell.build(description, config));
//   shell.run(on_run_event);                       // set-up runs, threads start
//   shell.advance(std::chrono::seconds(30));       // the update thread's first turn
//   auto reply = shell.call_command("main", "murlo://localhost/index.html", "desktop_info");
//   EXPECT_EQ(reply.wait().json()["updateReady"], nullptr);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace murlo {

// The operations whose failure a test can provoke.
enum class HeadlessOp {
  Build,
  CreateWindow,
  AddWindowEventHandler,
  ShowWindow,
  HideWindow,
  FocusWindow,
  UnminimizeWindow,
  IsWindowVisible,
  SetWindowPosition,
  WindowCornerPosition,
  SetWindowSize,
  SetWindowTheme,
  SetClickThrough,
  SendPageEvent,
  RunScriptInPage,
  LoadUrl,
  CreateMenuItem,
  CreateMenu,
  CreateTray,
  RelabelMenuEntry,
  MenuInsert,
  MenuAppend,
  MenuRemove,
  DisplayAtPoint,
  PrimaryDisplay,
  LoginStartEnabled,
  TurnOnLoginStart,
  TurnOffLoginStart,
  OpenUrlExternally,
  StartInstaller,
  StartThread,
  PostToUiThread,
  RequestExit,
  ReadFile,
  StoreFile,
  StoreFileDurably,
  CreateFolders,
  ReplaceFile,
  RemoveFile,
  MoveFileAside,
  FlushFolder,
};

// One entry of the shell's log, in the order the operations happened.
struct ShellRecord {
  std::uint64_t seq = 0;
  std::string op;      // "create_window", "show_window", "page_event", "script", ...
  std::string target;  // the window label, menu item id, path, thread name, ... ("" if none)
  Json detail;         // what the operation was given (an object, or null)
  std::optional<std::string> error;  // the failure the operation answered
  MonotonicInstant at{};             // virtual monotonic time
};

struct PageEventRecord {
  std::string event;
  std::optional<std::string> payload;  // JSON text, as the page receives it
  friend bool operator==(const PageEventRecord&, const PageEventRecord&) = default;
};

// A window as the shell holds it. `spec` keeps the attributes and handlers it was created with.
struct HeadlessWindow {
  WindowSpec spec;
  bool open = true;  // false once closed (close request not prevented, or teardown)
  bool visible = false;
  bool minimized = false;
  PhysicalPosition position;
  double width = 0;  // inner size, logical px
  double height = 0;
  WindowTheme theme = WindowTheme::FollowSystem;
  bool click_through = false;
  std::vector<PageEventRecord> page_events;
  std::vector<std::string> scripts;
  std::vector<std::string> loaded_urls;
  std::size_t event_handlers = 0;  // handlers added with add_window_event_handler
};

struct HeadlessMenuItem {
  MenuItemHandle handle;
  std::string id;
  std::string text;
  bool enabled = true;
};

struct HeadlessTray {
  std::string id;
  MenuHandle menu;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  bool present = true;  // false after teardown
};

struct InstallerStart {
  std::string file_name;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> args;
};

struct HeadlessThreadInfo {
  std::string name;
  std::size_t stack_size = 0;
  enum class State { Running, Paused, WaitingForUi, Finished } state = State::Running;
  std::optional<MonotonicInstant> wakes_at;  // while paused
};

// How a page's call of a command settled.
struct CommandReply {
  bool ok = false;   // the page's promise resolved (true) or was rejected (false)
  std::string text;  // resolved: the answer as JSON text; rejected: the error text
  // The resolved answer parsed (throws when the call was rejected).
  Json json() const;
};

struct HeadlessCore;
struct ReplySlot;

// A page's call in progress. The answer may come later from any thread.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<HeadlessCore> core, std::shared_ptr<ReplySlot> slot);
  bool ready() const;
  // Blocks until the call settles, running the UI queue meanwhile when called on the UI thread.
  // Throws std::runtime_error when nothing settles it within `timeout` of real time.
  const CommandReply& wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The reply; throws std::logic_error when the call has not settled yet.
  const CommandReply& get() const;
  // How many times the shell's responder was called (1 once settled; more would be a fault).
  int responder_calls() const;

 private:
  std::shared_ptr<HeadlessCore> core_;
  std::shared_ptr<ReplySlot> slot_;
};

class HeadlessShell final : public Shell {
 public:
  // Virtual clocks at construction: monotonic 1,000 s, wall 2025-01-01 00:00:00 UTC.
  static constexpr MonotonicInstant kStartMonotonic = std::chrono::seconds(1000);
  static constexpr std::int64_t kStartWallNs = 1'735'689'600'000'000'000;

  HeadlessShell();
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // ---- Shell ----
  Status build(AppDescription description, std::shared_ptr<const AppConfig> config) override;
  void run(std::function<void(RunEvent)> on_run_event) override;
  Status request_exit(int code) override;
  void teardown() override;
  void exit_process(int code) override;
  void restart() override;
  std::string platform_name() const override;
  std::string platform_arch() const override { return "x86_64"; }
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

  // ---- Control: time and the UI thread ----
  // Moves virtual time forward by `duration`, waking sleepers in order (see the top).
  void advance(std::chrono::nanoseconds duration);
  // Runs the UI queue until every thread started here is paused, finished or waiting for a
  // carried operation with nothing left to pump. Time does not move.
  void settle();
  // Runs the queued closures (and those they queue) now; answers how many ran.
  std::size_t pump();
  // Sets the wall clock (it then moves with advance()); the monotonic clock only moves forward.
  void set_wall_clock_ns(std::int64_t ns);
  // Wake times of the threads sleeping in pause_thread, earliest first.
  std::vector<MonotonicInstant> sleeper_wake_times() const;
  std::vector<HeadlessThreadInfo> threads() const;
  // Ends every thread started here and joins them (the destructor does this too). Afterwards
  // start_thread and posts from other threads fail.
  void stop_threads();
  // Real time allowed for settle()/stop_threads() to make no progress before they throw.
  void set_settle_timeout(std::chrono::milliseconds timeout);

  // ---- Control: configuration ----
  // `primary`: index into `monitors` of the primary monitor, none for no primary monitor.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  // None: reading the cursor position fails.
  void set_cursor(std::optional<PhysicalPoint> position);
  // The system refuses this shortcut as if another program held it.
  void refuse_shortcut(const Shortcut& shortcut);
  // The system answers shortcut sets later, like the desktop portal: bind_shortcuts keeps each
  // set and its verdict until the test gives the verdict (on the UI thread, through the verdict
  // of the newest set; a set may be answered more than once).
  void hold_shortcut_verdicts(bool hold);
  std::vector<std::vector<ShortcutRequest>> held_shortcut_sets() const;
  // Gives the verdict of the held set at `index` (in the order they were asked for).
  void give_shortcut_verdict(std::size_t index, std::vector<bool> accepted);
  void set_login_start(bool enabled);
  // None (the default): roaming_data_folder() answers an error.
  void set_roaming_data_folder(std::optional<std::filesystem::path> folder);
  void set_current_args(std::vector<std::string> args);
  // Whether can_replace_program() answers true (the default): false stands for an install this
  // user cannot write.
  void set_program_replaceable(bool replaceable);
  // The platform the shell stands in for: "windows" (the default), which installs updates
  // through installer packages and has no executable of its own to replace, or one that does
  // ("linux"): replace_program then puts the new program in place (see there).
  void set_platform_name(std::string name);
  // Runs `meanwhile` inside start_installer or replace_program, on the calling thread and before
  // teardown, as the time in which the new program starts: the test acts there as the user and
  // the pages would meanwhile. Its failure is the start's failure (the new program did not come
  // up).
  void while_installer_starts(std::function<Status()> meanwhile);
  // Once `meanwhile` is done, replace_program counts the new program as up and asks the pages
  // (WhenUp): if they were asked, it waits for their answer in virtual time, moving the clocks
  // from one sleeper's wake time to the next (a test's thread that sleeps until its page answers
  // included) and running the UI queue, until `answered` or `patience` has passed. It records
  // "pages_awaited" ({"answered": ...}) at the end of the wait, then tears down.
  // The new program that pass_to_new_program hands commands to once an installer started: its
  // answer for each (none set: it answers true, as a capture it saved).
  using NewProgram = std::function<Result<Answer>(std::string_view command, const Json& args)>;
  void set_new_program(NewProgram program);
  // Every command passed on to the new program, in order: its name and arguments.
  std::vector<std::pair<std::string, Json>> passed_commands() const;
  // A log-out, ^C or a closed terminal (SIGTERM, SIGINT, SIGHUP): while the program holds the
  // ending signals the first one is noted; without a hold the process ends at once, recorded in
  // exit_codes() as 128 + the signal.
  void send_ending_signal(int signal);
  // The same signal, arriving when `op` is next called on `target` ("" for any): a signal in the
  // middle of what the program does, before that operation runs.
  void send_ending_signal_during(HeadlessOp op, int signal, std::string target = {});
  using HttpHandler = std::function<Result<HttpResponse>(const HttpRequest&)>;
  // Called on the calling thread by http_get. Without one http_get answers an error.
  void set_http_handler(HttpHandler handler);
  // Makes `op` answer an error with `message`. `target` limits it to one window label, menu item
  // id, tray id, file path, thread name or installer file name ("" for every call); `times`
  // limits how many calls fail (negative: all of them until cleared). FlushFolder also fails the
  // flush of the folder that store_file and replace_file do after their rename (`target`: that
  // folder); they then succeed, and write one line on standard error.
  void inject_failure(HeadlessOp op, std::string message, std::string target = {}, int times = -1);
  void clear_failures();

  // ---- Control: what a user and the system do ----
  // A page's call of a command from window `window` whose page has address `page_url`: the
  // access check with the configuration's grants, then the router. Refusals settle the reply
  // at once ("Command <name> not allowed by ACL", "Command <name> not found").
  PendingReply call_command(std::string_view window, std::string_view page_url,
                            std::string_view name, Json args = Json::object());
  // The same call with raw bytes instead of a JSON arguments object.
  PendingReply call_command_with_bytes(std::string_view window, std::string_view page_url,
                                       std::string_view name);
  // Delivers a window event to the description's handler and then to the window's own
  // handlers; answers the event as the handlers left it.
  WindowEvent fire_window_event(std::string_view label, WindowEvent event);
  // The window gains (true) or loses (false) the focus: state and Focused event.
  void fire_focus(std::string_view label, bool focused);
  // The user asks to close the window: CloseRequested to the handlers; unless one prevented it
  // the window closes (window_exists becomes false) and Destroyed follows. Answers whether it
  // closed.
  bool request_close(std::string_view label);
  // The window's page tries to navigate: the navigation filter's verdict (true without one).
  bool attempt_navigation(std::string_view label, std::string_view address);
  // The window's page asks for a new window (window.open, a target="_blank" link).
  void request_new_window(std::string_view label, std::string_view address);
  // The window's page reports a load event.
  void fire_page_load(std::string_view label, std::string_view address, PageLoadEvent event);
  // The process that ran the window's page ends: PageEnded with WebKit's reason ("crashed", ...).
  void end_page(std::string_view label, std::string_view reason);
  // The user minimises (or restores) the window.
  void set_minimized(std::string_view label, bool minimized);
  // The user chooses a tray menu item: the tray's handler runs, only when the item is in the
  // tray's menu and enabled. Answers whether the handler ran.
  bool choose_tray_item(std::string_view id);
  // The user presses a shortcut: Pressed then Released to the global handler, only when it is
  // registered. Answers whether it was delivered.
  bool press(const Shortcut& shortcut);
  // Another launch of the program hands over its arguments and working folder.
  void launch_second_instance(std::vector<std::string> args, std::string cwd);

  // ---- Control: what happened ----
  std::vector<ShellRecord> records() const;
  std::vector<ShellRecord> records_of(std::string_view op) const;
  std::optional<HeadlessWindow> window(std::string_view label) const;
  // These throw std::out_of_range for a label that never had a window.
  bool visible(std::string_view label) const;
  PhysicalPosition position(std::string_view label) const;
  std::pair<double, double> size(std::string_view label) const;
  WindowTheme theme(std::string_view label) const;
  bool click_through(std::string_view label) const;
  std::vector<PageEventRecord> page_events(std::string_view label) const;
  std::vector<std::string> scripts(std::string_view label) const;
  std::vector<std::string> loaded_urls(std::string_view label) const;
  // The label of the focused window, none when no window of the program has the focus.
  std::optional<std::string> focused_window() const;
  std::optional<HeadlessMenuItem> menu_item(std::string_view id) const;
  std::optional<HeadlessMenuItem> menu_item(MenuItemHandle handle) const;
  std::vector<std::string> menu_ids(MenuHandle menu) const;
  std::optional<HeadlessTray> tray() const;
  // The tray menu's items, in order (empty without a tray).
  std::vector<std::string> tray_menu_ids() const;
  std::vector<std::string> tray_menu_texts() const;
  std::vector<Shortcut> registered_shortcuts() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> stderr_lines() const;
  // Every end of the process, in order: exit_process(), and the end after request_exit().
  std::vector<int> exit_codes() const;
  std::vector<RunEvent> run_events() const;
  std::vector<InstallerStart> installer_starts() const;
  std::vector<HttpRequest> http_requests() const;
  bool login_start() const;
  bool built() const;
  // The components build() initialised, in order.
  std::vector<std::string> components() const;
  const AppDescription* description() const;  // null before build()
  std::shared_ptr<const AppConfig> config() const;
  int teardowns() const;
  int restarts() const;

 private:
  PendingReply call(std::string_view window, std::string_view page_url, std::string_view name,
                    Json args, bool bytes_payload);
  void require_ui_thread(std::string_view what) const;

  std::shared_ptr<HeadlessCore> core_;
};

// Text of a shortcut for logs and messages ("Alt+Shift+KeyV").
std::string shortcut_text(const Shortcut& shortcut);

}  // namespace murlo
