#include "shell/headless/headless_shell.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "shell/common/access.h"
#include "shell/common/posix_files.h"

namespace murlo {

namespace {

// Thrown out of pause_thread when the shell stops, so that a sleeping thread unwinds and ends.
// Deliberately no std::exception: code that handles its own failures does not catch it.
struct ShellStopping {};

// These names become the op field of records, because check_locked and the window, menu and file
// helpers record op_name(op). records_of must match them: SendPageEvent is logged as "page_event"
// and RunScriptInPage as "script", not by the enum name. The switch has no default, so a value
// outside the enum falls through to "unknown".
std::string_view op_name(HeadlessOp op) {
  switch (op) {
    case HeadlessOp::Build:
      return "build";
    case HeadlessOp::CreateWindow:
      return "create_window";
    case HeadlessOp::AddWindowEventHandler:
      return "add_window_event_handler";
    case HeadlessOp::ShowWindow:
      return "show_window";
    case HeadlessOp::HideWindow:
      return "hide_window";
    case HeadlessOp::FocusWindow:
      return "focus_window";
    case HeadlessOp::UnminimizeWindow:
      return "unminimize_window";
    case HeadlessOp::IsWindowVisible:
      return "is_window_visible";
    case HeadlessOp::SetWindowPosition:
      return "set_window_position";
    case HeadlessOp::WindowCornerPosition:
      return "window_corner_position";
    case HeadlessOp::SetWindowSize:
      return "set_window_size";
    case HeadlessOp::SetWindowTheme:
      return "set_window_theme";
    case HeadlessOp::SetClickThrough:
      return "set_click_through";
    case HeadlessOp::SendPageEvent:
      return "page_event";
    case HeadlessOp::RunScriptInPage:
      return "script";
    case HeadlessOp::LoadUrl:
      return "load_url";
    case HeadlessOp::CreateMenuItem:
      return "create_menu_item";
    case HeadlessOp::CreateMenu:
      return "create_menu";
    case HeadlessOp::CreateTray:
      return "create_tray";
    case HeadlessOp::RelabelMenuEntry:
      return "relabel_menu_entry";
    case HeadlessOp::MenuInsert:
      return "menu_insert";
    case HeadlessOp::MenuAppend:
      return "menu_append";
    case HeadlessOp::MenuRemove:
      return "menu_remove";
    case HeadlessOp::DisplayAtPoint:
      return "display_at_point";
    case HeadlessOp::PrimaryDisplay:
      return "primary_display";
    case HeadlessOp::LoginStartEnabled:
      return "login_start_enabled";
    case HeadlessOp::TurnOnLoginStart:
      return "turn_on_login_start";
    case HeadlessOp::TurnOffLoginStart:
      return "turn_off_login_start";
    case HeadlessOp::OpenUrlExternally:
      return "open_url";
    case HeadlessOp::StartInstaller:
      return "start_installer";
    case HeadlessOp::StartThread:
      return "start_thread";
    case HeadlessOp::PostToUiThread:
      return "post_to_ui_thread";
    case HeadlessOp::RequestExit:
      return "request_exit";
    case HeadlessOp::ReadFile:
      return "read_file";
    case HeadlessOp::StoreFile:
      return "store_file";
    case HeadlessOp::StoreFileDurably:
      return "store_file_durably";
    case HeadlessOp::CreateFolders:
      return "create_folders";
    case HeadlessOp::ReplaceFile:
      return "replace_file";
    case HeadlessOp::RemoveFile:
      return "remove_file";
    case HeadlessOp::MoveFileAside:
      return "move_file_aside";
    case HeadlessOp::FlushFolder:
      return "flush_folder";
  }
  return "unknown";
}

// Used only in the detail of set_window_theme records. A value outside the enum is logged as
// "system", the same as FollowSystem.
std::string_view theme_name(WindowTheme theme) {
  switch (theme) {
    case WindowTheme::Light:
      return "light";
    case WindowTheme::Dark:
      return "dark";
    case WindowTheme::FollowSystem:
      return "system";
  }
  return "system";
}

// Names for run_event records, in the "event" field.
std::string_view run_event_name(RunEvent event) {
  switch (event) {
    case RunEvent::Ready:
      return "ready";
    case RunEvent::ExitRequested:
      return "exit_requested";
    case RunEvent::Exit:
      return "exit";
  }
  return "unknown";
}

// Names for window_event records. A test matches the "kind" field of those records against these
// strings.
std::string_view window_event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::Resized:
      return "resized";
    case WindowEventKind::Moved:
      return "moved";
    case WindowEventKind::CloseRequested:
      return "close_requested";
    case WindowEventKind::Destroyed:
      return "destroyed";
    case WindowEventKind::Focused:
      return "focused";
    case WindowEventKind::ScaleFactorChanged:
      return "scale_factor_changed";
    case WindowEventKind::DragDrop:
      return "drag_drop";
    case WindowEventKind::ThemeChanged:
      return "theme_changed";
    case WindowEventKind::PageEnded:
      return "page_ended";
  }
  return "unknown";
}

// Callbacks cannot be serialised, so the detail records only whether each one is set. A test can
// still tell whether a window was created with a navigation filter or a page-load handler.
Json spec_json(const WindowSpec& spec) {
  Json detail = {
      {"page", spec.page},
      {"title", spec.title},
      {"width", spec.width},
      {"height", spec.height},
      {"visible", spec.visible},
      {"resizable", spec.resizable},
      {"decorations", spec.decorations},
      {"transparent", spec.transparent},
      {"always_on_top", spec.always_on_top},
      {"skip_taskbar", spec.skip_taskbar},
      {"focused", spec.focused},
      {"focusable", spec.focusable},
      {"page_focus", spec.page_focus},
      {"microphone", spec.microphone},
      {"own_web_process", spec.own_web_process},
      {"on_navigation", static_cast<bool>(spec.on_navigation)},
      {"on_new_window", static_cast<bool>(spec.on_new_window)},
      {"on_page_load", static_cast<bool>(spec.on_page_load)},
  };
  // An unset optional size or shadow becomes JSON null, not zero, so "not given" and "0" stay
  // apart in the record.
  detail["min_width"] = spec.min_width ? Json(*spec.min_width) : Json();
  detail["min_height"] = spec.min_height ? Json(*spec.min_height) : Json();
  detail["shadow"] = spec.shadow ? Json(*spec.shadow) : Json();
  return detail;
}

// Throws instead of returning an error. The test-side control methods that take an address (call,
// attempt_navigation, request_new_window, fire_page_load) then stop the test at once on a
// malformed address, and record nothing.
Url parse_address(std::string_view address) {
  auto parsed = Url::parse(address);
  if (!parsed) {
    throw std::invalid_argument("not an address: " + std::string(address) + ": " +
                                parsed.error().message);
  }
  return *parsed;
}

}  // namespace

// Modifiers always come in the fixed order Super, Control, Alt, Shift, whatever order they were
// set in. Control with Shift on "KeyV" gives "Control+Shift+KeyV". This text is the target of
// register_shortcut and shortcut_pressed records, and it appears in refusal messages.
std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.super) text += "Super+";
  if (shortcut.control) text += "Control+";
  if (shortcut.alt) text += "Alt+";
  if (shortcut.shift) text += "Shift+";
  return text + shortcut.code;
}

// A test that expects a value fails with the rejection text instead of parsing an error message.
// Json::parse throws in turn if an accepted reply's text is not valid JSON.
Json CommandReply::json() const {
  if (!ok) throw std::logic_error("the call was rejected: " + text);
  return Json::parse(text);
}

// ---- The shared core ------------------------------------------------------------------------

struct ThreadRecord {
  // Describes one thread started by start_thread. The name and stack size are kept as given so
  // that threads() can report them.
  std::string name;
  std::size_t stack_size = 0;
  // Moves Running to Paused and back in pause, Running to WaitingForUi and back in carry, and ends
  // at Finished in thread_main. settle treats only Running as busy.
  HeadlessThreadInfo::State state = HeadlessThreadInfo::State::Running;
  // Set only while the thread is paused: advance or pause clears it when the thread wakes.
  std::optional<MonotonicInstant> wakes_at;
  pthread_t handle{};
  // True only after pthread_create succeeded. stop_threads joins once and clears it, so a second
  // stop does not join the same handle twice.
  bool joinable = false;
};

// Lives on the stack of the thread inside pause. The sleepers list holds a pointer to it only
// until that thread erases it on waking.
struct Sleeper {
  MonotonicInstant wake{};
  // Breaks ties between equal wake times: the thread that paused first wakes first.
  std::uint64_t order = 0;
  // Set by advance and read in the waiting thread's predicate. If it stays false after the wait,
  // the wait ended because the shell is stopping.
  bool woken = false;
  ThreadRecord* thread = nullptr;  // null for threads the shell did not start
};

// An injected failure. An empty target matches any target. remaining is -1 for a rule without
// limit and 0 once used up.
struct FailureRule {
  HeadlessOp op;
  std::string message;
  std::string target;
  int remaining;
};

// reply keeps the first answer only. responder_calls counts every call, so a test can see that a
// command was answered twice.
struct ReplySlot {
  std::optional<CommandReply> reply;
  int responder_calls = 0;
};

// All of the headless shell's state. Every field is read and written only under mutex. The _locked
// methods expect the caller to hold it already.
struct HeadlessCore {
  // Mutable so that const readers on HeadlessShell can lock it too.
  mutable std::mutex mutex;
  std::condition_variable changed;
  // pump_until compares this counter to tell a true stall (nothing changed) from a slow but moving
  // step. Any change a waiter may depend on must go through notify_locked.
  std::uint64_t progress = 0;  // bumped on every change a waiter may be waiting for
  // Set to the thread that built the shell. require_ui_thread and carry compare against it.
  std::thread::id ui_thread;
  // Closures waiting for the UI thread: carried calls and post_to_ui_thread. Only a pump runs
  // them.
  std::deque<std::function<void()>> queue;
  // Set once, by stop_threads. After that, carry gives default answers, posts are refused, new
  // threads are refused, and pause ends the shell's threads.
  bool stopping = false;
  // Real (steady clock) time, not virtual time. It bounds a stall, not the whole wait.
  std::chrono::milliseconds settle_timeout{30'000};

  // Virtual clocks. move_clocks_to_locked moves both by the same amount. set_wall_clock_ns can
  // move the wall clock on its own.
  MonotonicInstant monotonic = HeadlessShell::kStartMonotonic;
  std::int64_t wall_ns = HeadlessShell::kStartWallNs;
  // Kept in pause order. advance scans the whole list for the earliest due sleeper instead of
  // keeping it sorted.
  std::list<Sleeper*> sleepers;
  std::uint64_t sleep_order = 0;
  // Finished threads stay listed, so threads() still shows them and stop_threads can join them.
  std::vector<std::shared_ptr<ThreadRecord>> threads;

  // A record's seq is its 1-based position in this vector.
  std::vector<ShellRecord> log;
  std::vector<FailureRule> failures;
  struct SignalRule {
    HeadlessOp op;
    std::string target;
    int signal = 0;
  };
  // Each rule fires once: injected_locked erases it on first match.
  std::vector<SignalRule> signal_rules;
  // While held, ending signals add no exit code. Only the first one is noted in noted_signal;
  // later ones are only recorded.
  bool signals_held = false;
  int noted_signal = 0;

  // A closed window stays here with open false, so readers such as position() still answer for it.
  // std::less<> allows lookup by string_view without a copy.
  std::map<std::string, HeadlessWindow, std::less<>> windows;
  // Handlers by window label. create_window drops a label's handlers, so a window made again under
  // an old label starts with none.
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> window_handlers;
  std::optional<std::string> focused;

  // One counter feeds both menu items and menus, so no item handle and menu handle share a value.
  // It starts at 1, so 0 is never handed out.
  std::uint64_t next_handle = 1;
  std::map<std::uint64_t, HeadlessMenuItem> items;
  std::map<std::uint64_t, std::vector<MenuItemHandle>> menus;
  std::optional<HeadlessTray> tray;
  // Set together with the tray by create_tray, and called by choose_tray_item without the lock.
  std::function<void(std::string_view)> tray_handler;

  std::vector<Shortcut> shortcuts;
  // Shortcuts the test marked as held by another program. register_shortcut refuses them before it
  // checks for duplicates.
  std::vector<Shortcut> refused_shortcuts;
  bool hold_shortcut_verdicts = false;
  // Shortcut sets whose verdict the test gives later through give_shortcut_verdict, each kept with
  // its verdict callback.
  std::vector<std::pair<std::vector<ShortcutRequest>, ShortcutVerdict>> held_shortcut_sets;

  std::vector<Monitor> monitors;
  // An index into monitors. primary_display treats a missing or out-of-range index as no primary
  // display.
  std::optional<std::size_t> primary;
  std::optional<PhysicalPoint> cursor;
  bool login_start = false;
  std::optional<std::filesystem::path> data_folder;
  std::vector<std::string> args;
  // Only reported by can_replace_program.
  bool program_replaceable = true;
  // replace_program refuses when this is "windows", the default, so a test has to pick another
  // platform to replace the program.
  std::string platform_name = "windows";
  // Run by start_installer and replace_program before anything is torn down. Its failure refuses
  // the call and leaves windows and tray as they were.
  std::function<Status()> while_installer_starts;
  HeadlessShell::NewProgram new_program;
  std::vector<std::pair<std::string, Json>> passed_commands;
  HeadlessShell::HttpHandler http_handler;
  std::vector<HttpRequest> http_requests;

  // build succeeds once: a second call is refused.
  bool built = false;
  AppDescription description;
  std::shared_ptr<const AppConfig> config;
  std::vector<std::string> components;
  std::function<void(RunEvent)> on_run_event;
  // Only the first run() calls the setup function and delivers Ready.
  bool ran = false;
  std::vector<RunEvent> run_events;
  // Exit codes in the order the program "ended"; nothing actually exits. 101 marks a failed setup,
  // and 128 plus the signal marks an ending signal that was not held.
  std::vector<int> exit_codes;
  std::vector<std::string> stderr_lines;
  std::vector<std::string> opened_urls;
  std::vector<InstallerStart> installer_starts;
  int teardowns = 0;
  int restarts = 0;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Wakes every waiter so it checks its own condition again. The progress bump also resets the
  // stall deadline of any pump_until.
  void notify_locked() {
    ++progress;
    changed.notify_all();
  }

  // The timestamp is virtual monotonic time, so records made during one advance step share the
  // wake time of the sleeper being run.
  void record_locked(std::string op, std::string_view target, Json detail = Json(),
                     std::optional<std::string> error = std::nullopt) {
    ShellRecord entry;
    entry.seq = log.size() + 1;
    entry.op = std::move(op);
    entry.target = std::string(target);
    entry.detail = std::move(detail);
    entry.error = std::move(error);
    entry.at = monotonic;
    log.push_back(std::move(entry));
  }

  // With signals not held, signal 15 adds exit code 143. With signals held, only the first signal
  // is kept in noted_signal; a second one is recorded but dropped.
  void ending_signal_locked(int signal) {
    record_locked("ending_signal", "", {{"signal", signal}, {"held", signals_held}});
    if (!signals_held) {
      exit_codes.push_back(128 + signal);
      return;
    }
    if (noted_signal == 0) noted_signal = signal;
  }

  // The injected failure for this call, if any (and uses up one of its times). A signal due
  // during this call arrives first.
  std::optional<std::string> injected_locked(HeadlessOp op, std::string_view target) {
    // Only the first matching signal rule fires. It is erased before the loop breaks, so the
    // invalidated iterator is never used again.
    for (auto rule = signal_rules.begin(); rule != signal_rules.end(); ++rule) {
      if (rule->op != op || (!rule->target.empty() && rule->target != target)) continue;
      const int signal = rule->signal;
      signal_rules.erase(rule);
      ending_signal_locked(signal);
      break;
    }
    // The first matching rule wins, so an earlier rule for the same op shadows later ones until it
    // is used up.
    for (FailureRule& rule : failures) {
      if (rule.op != op || rule.remaining == 0) continue;
      if (!rule.target.empty() && rule.target != target) continue;
      // -1 never counts down and so fails every time. With times 2, two calls fail, remaining
      // reaches 0, and later calls skip the rule.
      if (rule.remaining > 0) --rule.remaining;
      return rule.message;
    }
    return std::nullopt;
  }

  // Records the operation; answers the failure it was told to give, if any.
  Status check_locked(HeadlessOp op, std::string_view target, Json detail = Json()) {
    // A failing call is still logged, with the injected message as its error, so a test sees both
    // the attempt and its failure.
    if (auto message = injected_locked(op, target)) {
      record_locked(std::string(op_name(op)), target, std::move(detail), *message);
      return fail(*message);
    }
    record_locked(std::string(op_name(op)), target, std::move(detail));
    return {};
  }

  // For refusals the shell decides on itself (no window, duplicates, unknown handles). They enter
  // the log like injected failures, with the message as the error.
  std::unexpected<Error> refuse_locked(std::string op, std::string_view target, std::string message,
                                       Json detail = Json()) {
    record_locked(std::move(op), target, std::move(detail), message);
    return fail(std::move(message));
  }

  // Closed windows count as absent for every operation, though they stay in the map.
  HeadlessWindow* open_window_locked(std::string_view label) {
    auto found = windows.find(label);
    if (found == windows.end() || !found->second.open) return nullptr;
    return &found->second;
  }

  static std::string no_window(std::string_view label) {
    return "no window labelled \"" + std::string(label) + "\"";
  }

  // Null on the UI thread and on any thread this shell did not start, including threads started by
  // another shell.
  ThreadRecord* current_thread_locked();

  // Runs `work` on the UI thread: directly when already there, otherwise queued for the test's
  // pump while the caller waits (and counts as waiting for the UI thread, not as running).
  template <typename F>
  auto carry(F&& work) -> decltype(work());

  // Quiet means an empty queue and no Running thread. Paused, WaitingForUi and Finished threads do
  // not hold up settle, but a WaitingForUi thread always has its closure in the queue.
  bool quiescent_locked() const {
    if (!queue.empty()) return false;
    return std::ranges::none_of(threads, [](const std::shared_ptr<ThreadRecord>& thread) {
      return thread->state == HeadlessThreadInfo::State::Running;
    });
  }

  // Only for the stall message: it names the threads that kept settle from finishing.
  std::string running_threads_locked() const {
    std::string names;
    for (const auto& thread : threads) {
      if (thread->state != HeadlessThreadInfo::State::Running) continue;
      if (!names.empty()) names += ", ";
      names += thread->name.empty() ? "(unnamed)" : "\"" + thread->name + "\"";
    }
    return names;
  }

  // Pumps the queue until `done` holds; throws when no progress is made for the settle
  // timeout (a thread blocked on something only the test could release).
  template <typename Done>
  void pump_until(std::unique_lock<std::mutex>& lock, Done done, std::string_view what,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                  bool pump_anywhere = false) {
    // Only the UI thread runs closures, unless pump_anywhere is set. Any other thread that waits
    // here only waits for the UI thread to make the change.
    const bool pump = pump_anywhere || on_ui_thread();
    const std::chrono::milliseconds limit = timeout.value_or(settle_timeout);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t seen = progress;
    for (;;) {
      if (pump && !queue.empty()) {
        // The closure is taken off the queue before unlocking, so no other pump can run it too.
        // The progress bump counts running it as progress.
        std::function<void()> closure = std::move(queue.front());
        queue.pop_front();
        ++progress;
        lock.unlock();
        // Runs without the lock, because a closure usually calls shell methods that take the mutex
        // themselves.
        closure();
        closure = nullptr;  // captured state is released outside the lock
        lock.lock();
        continue;
      }
      if (done()) return;
      // Any notify wakes this wait early, so the loop checks the queue and done() again after each
      // change.
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Throws only if nothing at all changed for the whole limit. A thread blocked on something
        // only the test can release stays Running without notifying, and after the settle timeout
        // the message names it.
        if (progress == seen) {
          throw std::runtime_error(std::string(what) + ": no progress within the settle timeout;" +
                                   " still running: " + running_threads_locked());
        }
      }
      // Each change restarts the window: with a 30 s limit, a long chain of steps that each notify
      // never times out.
      if (progress != seen) {
        seen = progress;
        deadline = std::chrono::steady_clock::now() + limit;
      }
    }
  }

  // Also runs closures queued by the closures it runs, until the queue is empty. Unlike settle, it
  // does not wait for running threads.
  std::size_t pump_all() {
    std::size_t ran = 0;
    std::unique_lock lock(mutex);
    while (!queue.empty()) {
      std::function<void()> closure = std::move(queue.front());
      queue.pop_front();
      ++progress;
      lock.unlock();
      closure();
      closure = nullptr;
      ++ran;
      lock.lock();
    }
    return ran;
  }

  void settle() {
    std::unique_lock lock(mutex);
    pump_until(
        lock, [&] { return quiescent_locked(); }, "settle");
  }

  // Wakes due sleepers one at a time, each at its own wake time, so a thread's follow-up pause
  // inside the window is honoured too. A thread that pauses 10 ms in a loop, under advance(35 ms),
  // wakes at 10, 20 and 30 ms, and the clock then stops at 35.
  void advance(std::chrono::nanoseconds duration) {
    if (duration < std::chrono::nanoseconds::zero()) {
      throw std::invalid_argument("virtual time only moves forward");
    }
    // Threads that were just started reach their first pause before time moves, so that their
    // wake times count from now.
    settle();
    std::unique_lock lock(mutex);
    const MonotonicInstant target = monotonic + duration;
    for (;;) {
      Sleeper* next = nullptr;
      for (Sleeper* sleeper : sleepers) {
        // Picks the earliest unwoken sleeper due by the target. Equal wake times go by pause
        // order.
        if (sleeper->woken || sleeper->wake > target) continue;
        if (next == nullptr || sleeper->wake < next->wake ||
            (sleeper->wake == next->wake && sleeper->order < next->order)) {
          next = sleeper;
        }
      }
      if (next == nullptr) break;
      // The clock reaches exactly this wake time before the thread runs, so the thread reads now
      // as its wake time.
      move_clocks_to_locked(next->wake);
      next->woken = true;
      if (next->thread != nullptr) {
        // Marked Running before notifying, so quiescent_locked keeps waiting until the thread
        // pauses again or ends.
        next->thread->state = HeadlessThreadInfo::State::Running;
        next->thread->wakes_at.reset();
      }
      notify_locked();
      // The woken thread's next pause must be registered before the next scan. Otherwise a sleeper
      // due before the target would be missed.
      pump_until(
          lock, [&] { return quiescent_locked(); }, "advance");
    }
    // Always ends on the target, even when no sleeper was due.
    move_clocks_to_locked(target);
  }

  // Never moves backwards. The wall clock moves by the same number of nanoseconds as the monotonic
  // clock.
  void move_clocks_to_locked(MonotonicInstant when) {
    if (when <= monotonic) return;
    wall_ns += (when - monotonic).count();
    monotonic = when;
  }

  void pause(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex);
    ThreadRecord* self = current_thread_locked();
    // Once stopping, the shell's own threads unwind through ShellStopping. Other threads just
    // return, because nothing would catch the exception there.
    if (stopping) {
      if (self != nullptr) throw ShellStopping{};
      return;
    }
    // A zero or negative pause returns at once and does not let virtual time pass.
    if (duration <= std::chrono::nanoseconds::zero()) return;
    Sleeper sleeper;
    sleeper.wake = monotonic + duration;
    sleeper.order = sleep_order++;
    sleeper.thread = self;
    // An iterator into a std::list stays valid while others insert and erase, so the erase after
    // the wait is exact.
    auto position = sleepers.insert(sleepers.end(), &sleeper);
    if (self != nullptr) {
      self->state = HeadlessThreadInfo::State::Paused;
      self->wakes_at = sleeper.wake;
    }
    // Lets settle and advance see that this thread is now Paused instead of Running.
    notify_locked();
    changed.wait(lock, [&] { return sleeper.woken || stopping; });
    sleepers.erase(position);
    if (self != nullptr) {
      self->state = HeadlessThreadInfo::State::Running;
      self->wakes_at.reset();
    }
    // Not woken means the wait ended because the shell is stopping.
    if (!sleeper.woken && self != nullptr) throw ShellStopping{};
  }
};

namespace {
// Set by thread_main for threads this shell starts. current_thread_locked also compares the core,
// so a thread of one shell is not taken for a thread of another.
thread_local HeadlessCore* tl_core = nullptr;
thread_local ThreadRecord* tl_thread = nullptr;
}  // namespace

ThreadRecord* HeadlessCore::current_thread_locked() {
  return tl_core == this ? tl_thread : nullptr;
}

// Runs work on the UI thread. From the UI thread it calls work directly without the lock, because
// work locks the mutex itself.
template <typename F>
auto HeadlessCore::carry(F&& work) -> decltype(work()) {
  using R = decltype(work());
  if (on_ui_thread()) return work();
  std::unique_lock lock(mutex);
  // After stop, no pump will run a closure, so the caller gets an answer at once: nothing, false,
  // or a "stopped" error converted to R.
  if (stopping) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_same_v<R, bool>) {
      return false;  // window_exists: no window is left once the shell has stopped
    } else {
      return fail("the shell has stopped");
    }
  }
  ThreadRecord* self = current_thread_locked();
  bool done = false;
  std::exception_ptr failure;
  // std::optional because R (a Status or a Result) need not be default-constructible. For a void R
  // a bool stands in and is never read.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  // The caller waits below until the closure has run (stop_threads runs every queued closure),
  // so the references stay valid. The closure marks the caller running again before waking
  // it, so that nobody sees it waiting for the UI thread once its answer exists.
  queue.push_back([&, self] {
    // An exception thrown by work is caught on the UI thread and rethrown on the calling thread
    // after the wait.
    try {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        value.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Taken only after work returns; work's own locks are released by then, so it cannot deadlock
    // on this mutex.
    std::lock_guard hold(mutex);
    done = true;
    if (self != nullptr) self->state = HeadlessThreadInfo::State::Running;
    notify_locked();
  });
  // WaitingForUi keeps quiescent_locked from counting this thread as busy. The pending closure in
  // the queue still holds settle back until it runs.
  if (self != nullptr) self->state = HeadlessThreadInfo::State::WaitingForUi;
  notify_locked();
  changed.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*value);
}

// ---- PendingReply ---------------------------------------------------------------------------

PendingReply::PendingReply(std::shared_ptr<HeadlessCore> core, std::shared_ptr<ReplySlot> slot)
    : core_(std::move(core)), slot_(std::move(slot)) {}

// Does not pump or wait, so it is false until the UI thread has run whatever the router queued.
bool PendingReply::ready() const {
  std::lock_guard hold(core_->mutex);
  return slot_->reply.has_value();
}

// Pumps when called on the UI thread, so closures queued by command handlers on other threads run
// and can answer. It throws if no progress happens within timeout.
const CommandReply& PendingReply::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  core_->pump_until(
      lock, [&] { return slot_->reply.has_value(); }, "waiting for a reply", timeout);
  return *slot_->reply;
}

// Throws instead of blocking, for tests that expect the reply to be there already.
const CommandReply& PendingReply::get() const {
  std::lock_guard hold(core_->mutex);
  if (!slot_->reply) throw std::logic_error("the command has not been answered yet");
  return *slot_->reply;
}

int PendingReply::responder_calls() const {
  std::lock_guard hold(core_->mutex);
  return slot_->responder_calls;
}

// ---- Construction ---------------------------------------------------------------------------

HeadlessShell::HeadlessShell() : core_(std::make_shared<HeadlessCore>()) {
  // The thread that constructs the shell becomes the UI thread for all later checks.
  core_->ui_thread = std::this_thread::get_id();
}

// stop_threads throws when a thread never finishes. Aborting stops the process before core state
// goes away under that running thread.
HeadlessShell::~HeadlessShell() {
  try {
    stop_threads();
  } catch (const std::exception& error) {
    // A thread that never ends cannot be joined; leaving it would let it touch freed memory.
    std::fprintf(stderr, "HeadlessShell: %s\n", error.what());
    std::abort();
  }
}

void HeadlessShell::require_ui_thread(std::string_view what) const {
  if (!core_->on_ui_thread()) {
    throw std::logic_error(std::string(what) + " is for the test (UI) thread only");
  }
}

// Waits until every started thread has finished and the queue is empty, then joins the threads.
void HeadlessShell::stop_threads() {
  std::vector<std::shared_ptr<ThreadRecord>> threads;
  {
    std::unique_lock lock(core_->mutex);
    // From here pause ends the shell's threads, and carry and post stop queueing new work.
    core_->stopping = true;
    // Wakes every pause so it can see stopping and unwind.
    core_->notify_locked();
    // Queued closures still run (a thread may be waiting for one); the rest end on their own.
    core_->pump_until(
        lock,
        [&] {
          return core_->queue.empty() &&
                 std::ranges::all_of(core_->threads, [](const auto& thread) {
                   return thread->state == HeadlessThreadInfo::State::Finished;
                 });
        },
        "stopping the shell's threads", std::nullopt, /*pump_anywhere=*/true);
    // Copied under the lock; the joins happen after release, because a thread still leaving
    // thread_main may need the mutex.
    threads = core_->threads;
  }
  // The joinable flag makes a second stop_threads, such as the destructor after an explicit call,
  // skip threads already joined.
  for (const auto& thread : threads) {
    if (thread->joinable) {
      pthread_join(thread->handle, nullptr);
      thread->joinable = false;
    }
  }
}

// ---- Life cycle -----------------------------------------------------------------------------

Status HeadlessShell::build(AppDescription description, std::shared_ptr<const AppConfig> config) {
  // The whole build runs under the lock; nothing here calls back into the program.
  std::lock_guard hold(core_->mutex);
  static const std::vector<std::string> kComponents = {"single_instance", "url_opener",
                                                       "updater",         "login_start",
                                                       "window_state",    "global_shortcuts"};
  Json detail = {
      {"components", kComponents},
      {"login_start_args", description.login_start_args},
      {"window_state",
       {{"file_name", description.window_state.file_name},
        {"excluded_windows", description.window_state.excluded_windows}}},
  };
  // The injected failure is checked before the already-built check, so a test can fail the first
  // build and then build for real.
  if (auto message = core_->injected_locked(HeadlessOp::Build, "")) {
    return core_->refuse_locked("build", "", *message, std::move(detail));
  }
  // Nothing is stored on refusal: description, config and components keep the values from the
  // first build.
  if (core_->built) return core_->refuse_locked("build", "", "the application is already built");
  core_->record_locked("build", "", std::move(detail));
  core_->built = true;
  core_->description = std::move(description);
  core_->config = std::move(config);
  core_->components = kComponents;
  return {};
}

// The callback is stored on every call, so request_exit uses the one from the latest run().
void HeadlessShell::run(std::function<void(RunEvent)> on_run_event) {
  require_ui_thread("run");
  std::function<Status()> setup;
  {
    std::lock_guard hold(core_->mutex);
    core_->on_run_event = on_run_event;
    core_->record_locked("run", "");
    // The loop becomes ready once per process: a second run() does not set up again.
    if (core_->ran) return;
    core_->ran = true;
    setup = core_->description.setup;
  }
  // Setup runs without the lock and can call shell methods, including ones that carry work to this
  // thread.
  Status done = setup ? setup() : Status{};
  if (!done) {
    // The real shells end the process here; the test reads the line and the code instead.
    std::lock_guard hold(core_->mutex);
    core_->record_locked("setup_failed", "", Json(), done.error().message);
    core_->stderr_lines.push_back(done.error().message);
    // The exit code and stderr line stand in for ending the process. Ready is not sent.
    core_->exit_codes.push_back(101);
    core_->record_locked("exit_process", "", {{"code", 101}});
    return;
  }
  {
    std::lock_guard hold(core_->mutex);
    core_->run_events.push_back(RunEvent::Ready);
    core_->record_locked("run_event", "", {{"event", run_event_name(RunEvent::Ready)}});
  }
  // Called outside the lock so the handler can call back into the shell.
  if (on_run_event) on_run_event(RunEvent::Ready);
}

// Carried to the UI thread, so the run callback always sees the events on the UI thread.
Status HeadlessShell::request_exit(int code) {
  return core_->carry([&]() -> Status {
    std::function<void(RunEvent)> callback;
    std::size_t ends_before = 0;
    {
      std::lock_guard hold(core_->mutex);
      // An injected failure answers before any run event, so the program keeps running.
      if (auto failed = core_->check_locked(HeadlessOp::RequestExit, "", {{"code", code}});
          !failed) {
        return failed;
      }
      callback = core_->on_run_event;
      // Counting exit codes before the callbacks shows afterwards whether a callback ended the
      // program itself.
      ends_before = core_->exit_codes.size();
    }
    // ExitRequested then Exit, each recorded before its callback, so the log order matches the
    // order of delivery.
    for (RunEvent event : {RunEvent::ExitRequested, RunEvent::Exit}) {
      {
        std::lock_guard hold(core_->mutex);
        core_->run_events.push_back(event);
        core_->record_locked("run_event", "", {{"event", run_event_name(event)}});
      }
      if (callback) callback(event);
    }
    bool ended;
    {
      std::lock_guard hold(core_->mutex);
      ended = core_->exit_codes.size() != ends_before;
    }
    // The run callback may have ended the process itself (a started installer).
    if (!ended) {
      // Teardown is counted before the exit code, as in a process that closes its windows and then
      // exits.
      teardown();
      std::lock_guard hold(core_->mutex);
      core_->exit_codes.push_back(code);
      core_->record_locked("exit_process", "", {{"code", code}});
    }
    return {};
  });
}

// Closes every window and hides the tray, but keeps their records, so tests can still read what
// they last showed. Nested carry calls run directly on the UI thread.
void HeadlessShell::teardown() {
  core_->carry([&] {
    std::lock_guard hold(core_->mutex);
    ++core_->teardowns;
    if (core_->tray) core_->tray->present = false;
    for (auto& [label, window] : core_->windows)
      window.open = false;
    core_->focused.reset();
    core_->record_locked("teardown", "");
  });
}

// Only records the code. Unlike request_exit, it neither tears down nor sends run events.
void HeadlessShell::exit_process(int code) {
  std::lock_guard hold(core_->mutex);
  core_->exit_codes.push_back(code);
  core_->record_locked("exit_process", "", {{"code", code}});
}

// Counted after the teardown, so a restart always shows one teardown more.
void HeadlessShell::restart() {
  teardown();
  std::lock_guard hold(core_->mutex);
  ++core_->restarts;
  core_->record_locked("restart", "");
}

Result<std::filesystem::path> HeadlessShell::roaming_data_folder() const {
  std::lock_guard hold(core_->mutex);
  if (!core_->data_folder) return fail("the roaming application-data folder is not known");
  return *core_->data_folder;
}

// ---- UI thread ------------------------------------------------------------------------------

bool HeadlessShell::is_ui_thread() const {
  return core_->on_ui_thread();
}

// On the UI thread the closure runs at once, without the lock, before this returns. From other
// threads it is queued until the next pump.
Status HeadlessShell::post_to_ui_thread(std::function<void()> closure) {
  {
    std::lock_guard hold(core_->mutex);
    // The injected failure is checked first, so a failed post on the UI thread also leaves the
    // closure unrun.
    if (auto message = core_->injected_locked(HeadlessOp::PostToUiThread, "")) {
      return core_->refuse_locked("post_to_ui_thread", "", *message);
    }
    if (!core_->on_ui_thread()) {
      if (core_->stopping) return fail("the shell has stopped");
      core_->queue.push_back(std::move(closure));
      core_->notify_locked();
      return {};
    }
  }
  closure();
  return {};
}

// ---- Windows --------------------------------------------------------------------------------

Status HeadlessShell::create_window(const WindowSpec& spec) {
  // The label is the target both of the duplicate refusal and of injected failures.
  return core_->carry([&]() -> Status {
    std::lock_guard hold(core_->mutex);
    Json detail = spec_json(spec);
    // Only an open window counts as a duplicate, so a closed window's label can be used again.
    if (core_->open_window_locked(spec.label) != nullptr) {
      return core_->refuse_locked("create_window", spec.label,
                                  "a window labelled \"" + spec.label + "\" already exists",
                                  std::move(detail));
    }
    if (auto failed = core_->check_locked(HeadlessOp::CreateWindow, spec.label, std::move(detail));
        !failed) {
      return failed;
    }
    HeadlessWindow window;
    window.spec = spec;
    window.visible = spec.visible;
    window.width = spec.width;
    window.height = spec.height;
    // Replaces the record of a closed window with this label, which drops its page events, scripts
    // and loaded URLs.
    core_->windows.insert_or_assign(spec.label, std::move(window));
    core_->window_handlers.erase(spec.label);
    // The new window takes the focus only if it is visible, asks for focus and can take it.
    if (spec.visible && spec.focused && spec.focusable) core_->focused = spec.label;
    return {};
  });
}

// Carried like the other calls. After stop, carry answers false.
bool HeadlessShell::window_exists(std::string_view label) {
  return core_->carry([&] {
    std::lock_guard hold(core_->mutex);
    return core_->open_window_locked(label) != nullptr;
  });
}

Status HeadlessShell::add_window_event_handler(std::string_view label, WindowEventHandler handler) {
  return core_->carry([&]() -> Status {
    std::lock_guard hold(core_->mutex);
    HeadlessWindow* window = core_->open_window_locked(label);
    if (window == nullptr) {
      return core_->refuse_locked("add_window_event_handler", label,
                                  HeadlessCore::no_window(label));
    }
    if (auto failed = core_->check_locked(HeadlessOp::AddWindowEventHandler, label); !failed) {
      return failed;
    }
    // The handlers list and the window's own counter grow together. The handlers list is what
    // fire_window_event calls.
    core_->window_handlers[std::string(label)].push_back(std::move(handler));
    ++window->event_handlers;
    return {};
  });
}

namespace {

// The common shape of a window operation: the window must be open, an injected failure
// answers before anything changes, then `change` updates the window.
template <typename Change>
Status window_op(HeadlessCore& core, HeadlessOp op, std::string_view label, Json detail,
                 Change change) {
  // The missing-window refusal comes before the injected failure, so a rule is not used up by
  // calls on windows that do not exist.
  return core.carry([&]() -> Status {
    std::lock_guard hold(core.mutex);
    HeadlessWindow* window = core.open_window_locked(label);
    if (window == nullptr) {
      return core.refuse_locked(std::string(op_name(op)), label, HeadlessCore::no_window(label),
                                std::move(detail));
    }
    if (auto failed = core.check_locked(op, label, std::move(detail)); !failed) return failed;
    // change runs under the core mutex, so it may touch core fields directly but must not call
    // shell methods.
    change(*window);
    return {};
  });
}

// Like window_op, but returns what read takes from the window. An injected failure comes back as
// the error of a Result<T>.
template <typename T, typename Read>
Result<T> window_query(HeadlessCore& core, HeadlessOp op, std::string_view label, Read read) {
  return core.carry([&]() -> Result<T> {
    std::lock_guard hold(core.mutex);
    HeadlessWindow* window = core.open_window_locked(label);
    if (window == nullptr) {
      return core.refuse_locked(std::string(op_name(op)), label, HeadlessCore::no_window(label));
    }
    if (auto failed = core.check_locked(op, label); !failed) return std::unexpected(failed.error());
    return read(*window);
  });
}

}  // namespace

// Shows the window without focusing it.
Status HeadlessShell::show_window(std::string_view label) {
  return window_op(*core_, HeadlessOp::ShowWindow, label, Json(),
                   [](HeadlessWindow& window) { window.visible = true; });
}

// A hidden window loses the focus if it had it.
Status HeadlessShell::hide_window(std::string_view label) {
  return window_op(*core_, HeadlessOp::HideWindow, label, Json(), [&](HeadlessWindow& window) {
    window.visible = false;
    if (core_->focused == label) core_->focused.reset();
  });
}

Status HeadlessShell::focus_window(std::string_view label) {
  return window_op(*core_, HeadlessOp::FocusWindow, label, Json(), [&](HeadlessWindow& window) {
    // A window that cannot take the focus does not get it; the call itself succeeds.
    if (window.spec.focusable) core_->focused = std::string(label);
  });
}

// Clears minimized only; a hidden window stays hidden.
Status HeadlessShell::unminimize_window(std::string_view label) {
  return window_op(*core_, HeadlessOp::UnminimizeWindow, label, Json(),
                   [](HeadlessWindow& window) { window.minimized = false; });
}

Result<bool> HeadlessShell::is_window_visible(std::string_view label) {
  return window_query<bool>(*core_, HeadlessOp::IsWindowVisible, label,
                            [](const HeadlessWindow& window) { return window.visible; });
}

Status HeadlessShell::set_window_position(std::string_view label, PhysicalPosition position) {
  return window_op(*core_, HeadlessOp::SetWindowPosition, label,
                   {{"x", position.x}, {"y", position.y}},
                   [&](HeadlessWindow& window) { window.position = position; });
}

// Returns the last position set, or the default when none was set.
Result<PhysicalPosition> HeadlessShell::window_corner_position(std::string_view label) {
  return window_query<PhysicalPosition>(
      *core_, HeadlessOp::WindowCornerPosition, label,
      [](const HeadlessWindow& window) { return window.position; });
}

// The smallest size is applied on each axis separately. With min_width 300, a request of 200 gives
// 300. No largest size is applied.
Status HeadlessShell::set_window_size(std::string_view label, double width, double height) {
  return window_op(*core_, HeadlessOp::SetWindowSize, label, {{"width", width}, {"height", height}},
                   [&](HeadlessWindow& window) {
                     // As a window system would, the smallest size wins over a smaller request.
                     window.width = std::max(width, window.spec.min_width.value_or(0.0));
                     window.height = std::max(height, window.spec.min_height.value_or(0.0));
                   });
}

Status HeadlessShell::set_window_theme(std::string_view label, WindowTheme theme) {
  return window_op(*core_, HeadlessOp::SetWindowTheme, label, {{"theme", theme_name(theme)}},
                   [&](HeadlessWindow& window) { window.theme = theme; });
}

Status HeadlessShell::set_click_through(std::string_view label, bool ignore_mouse) {
  return window_op(*core_, HeadlessOp::SetClickThrough, label, {{"ignore_mouse", ignore_mouse}},
                   [&](HeadlessWindow& window) { window.click_through = ignore_mouse; });
}

// ---- Monitors and cursor --------------------------------------------------------------------

Result<PhysicalPoint> HeadlessShell::pointer_location() {
  // Has no HeadlessOp, so no failure can be injected; only an unset cursor makes it fail.
  return core_->carry([&]() -> Result<PhysicalPoint> {
    std::lock_guard hold(core_->mutex);
    if (!core_->cursor) {
      return core_->refuse_locked("pointer_location", "", "the cursor position cannot be read");
    }
    core_->record_locked("pointer_location", "",
                         {{"x", core_->cursor->x}, {"y", core_->cursor->y}});
    return *core_->cursor;
  });
}

Result<std::optional<Monitor>> HeadlessShell::display_at_point(double x, double y) {
  return core_->carry([&]() -> Result<std::optional<Monitor>> {
    std::lock_guard hold(core_->mutex);
    if (auto failed = core_->check_locked(HeadlessOp::DisplayAtPoint, "", {{"x", x}, {"y", y}});
        !failed) {
      return std::unexpected(failed.error());
    }
    // Rectangles are half-open: for a monitor at x 0 with width 1920, x 1920 falls outside it.
    // Where monitors overlap, the first in list order wins. No match gives an empty optional, not
    // an error.
    for (const Monitor& monitor : core_->monitors) {
      double left = monitor.x;
      double top = monitor.y;
      if (x >= left && x < left + monitor.width && y >= top && y < top + monitor.height) {
        return std::optional<Monitor>(monitor);
      }
    }
    return std::optional<Monitor>();
  });
}

Result<std::optional<Monitor>> HeadlessShell::primary_display() {
  return core_->carry([&]() -> Result<std::optional<Monitor>> {
    std::lock_guard hold(core_->mutex);
    if (auto failed = core_->check_locked(HeadlessOp::PrimaryDisplay, ""); !failed) {
      return std::unexpected(failed.error());
    }
    // A primary index past the end of the monitor list counts as no primary display.
    if (!core_->primary || *core_->primary >= core_->monitors.size()) {
      return std::optional<Monitor>();
    }
    return std::optional<Monitor>(core_->monitors[*core_->primary]);
  });
}

// ---- Pages ----------------------------------------------------------------------------------

Status HeadlessShell::send_page_event(std::string_view label, std::string_view event,
                                      std::optional<std::string> payload_json) {
  // The payload is kept as the JSON text it was given, not parsed, so the record shows exactly
  // what the page would receive.
  Json detail = {{"event", event}};
  detail["payload"] = payload_json ? Json(*payload_json) : Json();
  return window_op(*core_, HeadlessOp::SendPageEvent, label, std::move(detail),
                   [&](HeadlessWindow& window) {
                     window.page_events.push_back({std::string(event), payload_json});
                   });
}

Status HeadlessShell::run_script_in_page(std::string_view label, std::string script) {
  return window_op(*core_, HeadlessOp::RunScriptInPage, label, {{"script", script}},
                   [&](HeadlessWindow& window) { window.scripts.push_back(script); });
}

Status HeadlessShell::load_url(std::string_view label, const Url& address) {
  return window_op(*core_, HeadlessOp::LoadUrl, label, {{"url", address.str()}},
                   [&](HeadlessWindow& window) { window.loaded_urls.push_back(address.str()); });
}

// ---- Tray and menus -------------------------------------------------------------------------

Result<MenuItemHandle> HeadlessShell::create_menu_item(std::string_view id, std::string_view text,
                                                       bool enabled) {
  // The handle is taken only after the check, so a failed call uses no handle number. Ids need not
  // be unique.
  return core_->carry([&]() -> Result<MenuItemHandle> {
    std::lock_guard hold(core_->mutex);
    if (auto failed = core_->check_locked(HeadlessOp::CreateMenuItem, id,
                                          {{"text", text}, {"enabled", enabled}});
        !failed) {
      return std::unexpected(failed.error());
    }
    MenuItemHandle handle{core_->next_handle++};
    core_->items[handle.value] = {handle, std::string(id), std::string(text), enabled};
    return handle;
  });
}

// Unknown items are refused before the injected failure is checked. A menu handle given as an item
// is unknown too, because items and menus are kept apart.
Result<MenuHandle> HeadlessShell::create_menu(const std::vector<MenuItemHandle>& items) {
  return core_->carry([&]() -> Result<MenuHandle> {
    std::lock_guard hold(core_->mutex);
    Json ids = Json::array();
    for (MenuItemHandle item : items) {
      auto found = core_->items.find(item.value);
      if (found == core_->items.end()) {
        return core_->refuse_locked("create_menu", "", "unknown menu item");
      }
      ids.push_back(found->second.id);
    }
    if (auto failed = core_->check_locked(HeadlessOp::CreateMenu, "", {{"items", ids}}); !failed) {
      return std::unexpected(failed.error());
    }
    MenuHandle handle{core_->next_handle++};
    // The menu keeps its own copy of the handle list; later changes to the caller's vector do not
    // reach it.
    core_->menus[handle.value] = items;
    return handle;
  });
}

Status HeadlessShell::create_tray(TraySpec spec) {
  return core_->carry([&]() -> Status {
    std::lock_guard hold(core_->mutex);
    Json detail = {{"menu", spec.menu.value},
                   {"tooltip", spec.tooltip},
                   {"icon", spec.icon.has_value()},
                   {"on_menu_event", static_cast<bool>(spec.on_menu_event)}};
    // Refused only while a tray is present. After teardown hides the tray, a new one can be
    // created.
    if (core_->tray && core_->tray->present) {
      return core_->refuse_locked("create_tray", spec.id, "the tray icon already exists",
                                  std::move(detail));
    }
    if (!core_->menus.contains(spec.menu.value)) {
      return core_->refuse_locked("create_tray", spec.id, "unknown menu", std::move(detail));
    }
    if (auto failed = core_->check_locked(HeadlessOp::CreateTray, spec.id, std::move(detail));
        !failed) {
      return failed;
    }
    // Replaces the earlier tray record and its handler together.
    core_->tray = HeadlessTray{spec.id, spec.menu, spec.tooltip, std::move(spec.icon), true};
    core_->tray_handler = std::move(spec.on_menu_event);
    return {};
  });
}

namespace {

// Checks run in a fixed order: unknown item, then unknown menu (when a menu is given), then the
// injected failure, then change. change returns an error message to refuse after the call was
// already recorded.
template <typename Change>
Status menu_op(HeadlessCore& core, HeadlessOp op, std::optional<MenuHandle> menu,
               MenuItemHandle item, Json detail, Change change) {
  return core.carry([&]() -> Status {
    std::lock_guard hold(core.mutex);
    auto found_item = core.items.find(item.value);
    if (found_item == core.items.end()) {
      return core.refuse_locked(std::string(op_name(op)), "", "unknown menu item",
                                std::move(detail));
    }
    const std::string id = found_item->second.id;
    std::vector<MenuItemHandle>* entries = nullptr;
    // relabel_menu_entry passes no menu, so its change gets a null entries pointer. The other
    // changes are only ever called with a menu.
    if (menu) {
      auto found_menu = core.menus.find(menu->value);
      if (found_menu == core.menus.end()) {
        return core.refuse_locked(std::string(op_name(op)), id, "unknown menu", std::move(detail));
      }
      entries = &found_menu->second;
    }
    if (auto failed = core.check_locked(op, id, detail); !failed) return failed;
    if (auto refused = change(found_item->second, entries)) {
      // The record that check_locked just added is the last in the log, so the refusal is set as
      // its error instead of adding a second record.
      core.log.back().error = *refused;
      return fail(*refused);
    }
    return {};
  });
}

}  // namespace

Status HeadlessShell::relabel_menu_entry(MenuItemHandle item, std::string_view text) {
  return menu_op(*core_, HeadlessOp::RelabelMenuEntry, std::nullopt, item, {{"text", text}},
                 [&](HeadlessMenuItem& entry, std::vector<MenuItemHandle>*) {
                   entry.text = std::string(text);
                   return std::optional<std::string>();
                 });
}

// Clamping means a list of 3 with position 10 puts the item at index 3.
Status HeadlessShell::menu_insert(MenuHandle menu, MenuItemHandle item, std::size_t position) {
  return menu_op(*core_, HeadlessOp::MenuInsert, menu, item, {{"position", position}},
                 [&](HeadlessMenuItem&, std::vector<MenuItemHandle>* entries) {
                   // Past the end appends, as the desktop menus do.
                   std::size_t at = std::min(position, entries->size());
                   entries->insert(entries->begin() + static_cast<std::ptrdiff_t>(at), item);
                   return std::optional<std::string>();
                 });
}

// Does not check for duplicates: appending an item twice lists it twice.
Status HeadlessShell::menu_append(MenuHandle menu, MenuItemHandle item) {
  return menu_op(*core_, HeadlessOp::MenuAppend, menu, item, Json(),
                 [&](HeadlessMenuItem&, std::vector<MenuItemHandle>* entries) {
                   entries->push_back(item);
                   return std::optional<std::string>();
                 });
}

// Removes only the first occurrence. An item not in the menu is recorded, then refused.
Status HeadlessShell::menu_remove(MenuHandle menu, MenuItemHandle item) {
  return menu_op(*core_, HeadlessOp::MenuRemove, menu, item, Json(),
                 [&](HeadlessMenuItem&, std::vector<MenuItemHandle>* entries) {
                   auto found = std::ranges::find(*entries, item);
                   if (found == entries->end()) {
                     return std::optional<std::string>("the item is not in the menu");
                   }
                   entries->erase(found);
                   return std::optional<std::string>();
                 });
}

// ---- Shortcuts ------------------------------------------------------------------------------

Status HeadlessShell::register_shortcut(const Shortcut& shortcut) {
  // Has no HeadlessOp, so only refused or duplicate shortcuts fail. Shortcuts are compared with
  // Shortcut's own equality.
  return core_->carry([&]() -> Status {
    std::lock_guard hold(core_->mutex);
    const std::string text = shortcut_text(shortcut);
    if (std::ranges::find(core_->refused_shortcuts, shortcut) != core_->refused_shortcuts.end()) {
      return core_->refuse_locked("register_shortcut", text,
                                  "the shortcut " + text + " is held by another program");
    }
    if (std::ranges::find(core_->shortcuts, shortcut) != core_->shortcuts.end()) {
      return core_->refuse_locked("register_shortcut", text,
                                  "the shortcut " + text + " is already registered");
    }
    core_->record_locked("register_shortcut", text);
    core_->shortcuts.push_back(shortcut);
    return {};
  });
}

void HeadlessShell::unregister_all_shortcuts() {
  core_->carry([&] {
    std::lock_guard hold(core_->mutex);
    core_->shortcuts.clear();
    core_->record_locked("unregister_all_shortcuts", "");
  });
}

// ---- Start at login, URL opener, updater ------------------------------------------------------

Result<bool> HeadlessShell::login_start_enabled() {
  // Not carried: it runs on the calling thread under the lock, as the login-start calls do not
  // touch windows.
  std::lock_guard hold(core_->mutex);
  if (auto failed = core_->check_locked(HeadlessOp::LoginStartEnabled, ""); !failed) {
    return std::unexpected(failed.error());
  }
  return core_->login_start;
}

Status HeadlessShell::turn_on_login_start() {
  std::lock_guard hold(core_->mutex);
  if (auto failed = core_->check_locked(HeadlessOp::TurnOnLoginStart, ""); !failed) return failed;
  core_->login_start = true;
  return {};
}

Status HeadlessShell::turn_off_login_start() {
  std::lock_guard hold(core_->mutex);
  if (auto failed = core_->check_locked(HeadlessOp::TurnOffLoginStart, ""); !failed) return failed;
  core_->login_start = false;
  return {};
}

// The outcome is decided and recorded on the calling thread. Only the callback is moved to the UI
// thread.
void HeadlessShell::open_url_externally(const Url& address,
                                        std::move_only_function<void(Status)> done) {
  // The outcome is known at once here; it still reaches `done` on the UI thread.
  Status outcome = [&]() -> Status {
    std::lock_guard hold(core_->mutex);
    if (auto failed = core_->check_locked(HeadlessOp::OpenUrlExternally, address.str(),
                                          {{"url", address.str()}});
        !failed) {
      return failed;
    }
    core_->opened_urls.push_back(address.str());
    return {};
  }();
  // Without a callback, the URL is still recorded as opened.
  if (!done) return;
  if (is_ui_thread()) {
    done(std::move(outcome));
    return;
  }
  // The callback is move-only, but the posted closure must be copyable to fit in a std::function.
  // A shared_ptr around it makes the closure copyable. If the post is refused (shell stopped),
  // done is never called.
  auto carried = std::make_shared<std::move_only_function<void(Status)>>(std::move(done));
  (void)post_to_ui_thread([carried, outcome]() { (*carried)(outcome); });
}

// The request is listed even when no handler exists. The handler runs without the lock, so it may
// call shell methods.
Result<HttpResponse> HeadlessShell::http_get(const HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard hold(core_->mutex);
    core_->http_requests.push_back(request);
    handler = core_->http_handler;
    if (!handler) {
      return core_->refuse_locked("http_get", request.url, "no network in the headless shell");
    }
  }
  Result<HttpResponse> response = handler(request);
  std::lock_guard hold(core_->mutex);
  if (response) {
    core_->record_locked("http_get", request.url, {{"status", response->status}});
  } else {
    core_->record_locked("http_get", request.url, Json(), response.error().message);
  }
  return response;
}

// Runs in order: injected failure, the test's hook, teardown, then the record. Any failure before
// teardown leaves windows and tray untouched.
Status HeadlessShell::start_installer(std::string_view file_name,
                                      std::span<const std::uint8_t> bytes,
                                      const std::vector<std::string>& args) {
  std::function<Status()> meanwhile;
  {
    std::lock_guard hold(core_->mutex);
    // A failed start leaves the program as it was (its windows and tray stay), so that a user
    // can still quit; the real shells check what they can before tearing down too.
    if (auto message = core_->injected_locked(HeadlessOp::StartInstaller, file_name)) {
      return core_->refuse_locked("start_installer", file_name, *message,
                                  {{"bytes", bytes.size()}, {"args", args}});
    }
    meanwhile = core_->while_installer_starts;
  }
  if (meanwhile) {
    if (Status up = meanwhile(); !up) {
      std::lock_guard hold(core_->mutex);
      return core_->refuse_locked("start_installer", file_name, up.error().message,
                                  {{"bytes", bytes.size()}, {"args", args}});
    }
  }
  teardown();
  std::lock_guard hold(core_->mutex);
  core_->record_locked("start_installer", file_name, {{"bytes", bytes.size()}, {"args", args}});
  core_->installer_starts.push_back(
      {std::string(file_name), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), args});
  return {};
}

bool HeadlessShell::can_replace_program() const {
  std::lock_guard hold(core_->mutex);
  return core_->program_replaceable;
}

Status HeadlessShell::replace_program(std::span<const std::uint8_t> bytes,
                                      const std::vector<std::string>& args, WhenUp when_up) {
  const Json detail = {{"bytes", bytes.size()}, {"args", args}};
  std::function<Status()> meanwhile;
  {
    std::lock_guard hold(core_->mutex);
    // Windows installs through an installer package; it has no executable of its own to put in
    // place.
    if (core_->platform_name == "windows") {
      return core_->refuse_locked("replace_program", "", "no program executable on this platform",
                                  detail);
    }
    meanwhile = core_->while_installer_starts;
  }
  if (meanwhile) {
    if (Status up = meanwhile(); !up) {
      std::lock_guard hold(core_->mutex);
      return core_->refuse_locked("replace_program", "", up.error().message, detail);
    }
  }
  {
    std::lock_guard hold(core_->mutex);
    core_->record_locked("replace_program", "", detail);
  }
  // The new program is up: the pages are asked, and their answer awaited in virtual time.
  if (when_up.ask && when_up.ask()) {
    auto answered = [&] { return when_up.answered && when_up.answered(); };
    // The deadline comes from virtual now, before settle lets started threads reach their first
    // pause.
    const MonotonicInstant until = monotonic_now() + when_up.patience;
    core_->settle();
    // Each step advances to the earlier of the deadline and the next sleeper's wake, so threads
    // that answer the pages run at their own times. With patience 5 s and one sleeper due in 1 s,
    // the first step is 1 s.
    for (MonotonicInstant now = monotonic_now(); !answered() && now < until;
         now = monotonic_now()) {
      MonotonicInstant next = until;
      if (const auto wakes = sleeper_wake_times(); !wakes.empty()) next = std::min(next, wakes[0]);
      // Never negative: a wake time already behind now advances by zero and just lets due sleepers
      // run.
      core_->advance(std::max(next - now, MonotonicInstant::zero()));
    }
    const bool came = answered();
    std::lock_guard hold(core_->mutex);
    core_->record_locked("pages_awaited", "", {{"answered", came}});
  }
  // Teardown happens whether or not the pages answered; only the pages_awaited record shows which.
  teardown();
  return {};
}

Result<Answer> HeadlessShell::pass_to_new_program(std::string_view command, const Json& args) {
  NewProgram program;
  {
    std::lock_guard hold(core_->mutex);
    core_->record_locked("pass_to_new_program", std::string(command), {{"args", args}});
    core_->passed_commands.emplace_back(std::string(command), args);
    program = core_->new_program;
  }
  // Without a new program set, every command is answered true.
  if (!program) return Answer{Json(true)};
  return program(command, args);
}

std::vector<std::string> HeadlessShell::current_args() const {
  std::lock_guard hold(core_->mutex);
  return core_->args;
}

// ---- Files ----------------------------------------------------------------------------------

namespace {

// An injected failure replaces the real call: the file system is not touched. Otherwise the real
// operation runs without the lock, and its outcome is recorded afterwards.
template <typename Operation>
auto file_op(HeadlessCore& core, HeadlessOp op, const std::filesystem::path& path, Json detail,
             Operation operation) -> decltype(operation()) {
  {
    std::lock_guard hold(core.mutex);
    if (auto message = core.injected_locked(op, path.string())) {
      return core.refuse_locked(std::string(op_name(op)), path.string(), *message,
                                std::move(detail));
    }
  }
  auto result = operation();
  std::lock_guard hold(core.mutex);
  core.record_locked(std::string(op_name(op)), path.string(), std::move(detail),
                     result ? std::nullopt : std::optional<std::string>(result.error().message));
  return result;
}

// The folder flush after a rename, which fails as flush_folder is told to fail: a file system
// that refuses to flush a folder refuses it after a rename too.
posix_files::FolderFlush folder_flush(HeadlessCore& core) {
  // Captures the core by reference, so it is good only while the shell lives. Each call goes
  // through the FlushFolder rules, so one injected rule can also fail folder flushes done inside
  // store, create and replace.
  return [&core](const std::filesystem::path& folder) -> Status {
    {
      std::lock_guard hold(core.mutex);
      if (auto message = core.injected_locked(HeadlessOp::FlushFolder, folder.string())) {
        return fail(*message);
      }
    }
    return posix_files::flush_folder(folder);
  };
}

}  // namespace

// Reads the real file system; only an injected failure bypasses it.
Result<std::string> HeadlessShell::read_file(const std::filesystem::path& path) {
  return file_op(*core_, HeadlessOp::ReadFile, path, Json(),
                 [&] { return posix_files::read_file(path); });
}

Status HeadlessShell::store_file(const std::filesystem::path& path, std::string_view bytes) {
  return file_op(*core_, HeadlessOp::StoreFile, path, {{"bytes", bytes.size()}}, [&] {
    // Lines that counted_as_stored writes go through write_stderr_line, so they appear in
    // stderr_lines and in the log.
    return posix_files::counted_as_stored(
        path, posix_files::store_file(path, bytes, folder_flush(*core_)),
        [this](std::string_view line) { write_stderr_line(line); });
  });
}

Status HeadlessShell::store_file_durably(const std::filesystem::path& path,
                                         std::string_view bytes) {
  // No folder_flush is passed here, so FlushFolder rules do not reach this call.
  return file_op(*core_, HeadlessOp::StoreFileDurably, path, {{"bytes", bytes.size()}},
                 [&] { return posix_files::store_file_durably(path, bytes); });
}

Status HeadlessShell::create_folders(const std::filesystem::path& path) {
  return file_op(*core_, HeadlessOp::CreateFolders, path, Json(), [&] {
    return posix_files::counted_as_stored(
        path, posix_files::create_folders(path, folder_flush(*core_)),
        [this](std::string_view line) { write_stderr_line(line); }, "made");
  });
}

Status HeadlessShell::replace_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  // The target names the operation: a test provokes "cannot replace ui.json".
  return file_op(*core_, HeadlessOp::ReplaceFile, to, {{"from", from.string()}}, [&] {
    // Uses folder_flush, so an injected FlushFolder rule whose target is the folder can fail the
    // replace after the rename.
    return posix_files::counted_as_stored(
        to, posix_files::replace_file(from, to, folder_flush(*core_)),
        [this](std::string_view line) { write_stderr_line(line); });
  });
}

Status HeadlessShell::remove_file(const std::filesystem::path& path) {
  return file_op(*core_, HeadlessOp::RemoveFile, path, Json(),
                 [&] { return posix_files::remove_file(path); });
}

Result<std::optional<std::filesystem::path>> HeadlessShell::move_file_aside(
    const std::filesystem::path& path, std::string_view mark) {
  return file_op(*core_, HeadlessOp::MoveFileAside, path, {{"mark", mark}}, [&] {
    // Uses folder_flush like the other renaming calls. Its lines reach stderr_lines through
    // write_stderr_line.
    return posix_files::counted_as_kept(posix_files::move_aside(path, mark, folder_flush(*core_)),
                                        [this](std::string_view line) { write_stderr_line(line); });
  });
}

Status HeadlessShell::flush_folder(const std::filesystem::path& path) {
  return file_op(*core_, HeadlessOp::FlushFolder, path, Json(),
                 [&] { return posix_files::flush_folder(path); });
}

// ---- Threads and time -----------------------------------------------------------------------

namespace {

// Handed to the new thread on the heap. The shared core keeps the state alive for as long as the
// thread runs.
struct ThreadStart {
  std::shared_ptr<HeadlessCore> core;
  std::shared_ptr<ThreadRecord> record;
  std::function<void()> body;
};

void* thread_main(void* argument) {
  // The thread takes ownership at once, so the start block is freed however the body ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  tl_core = start->core.get();
  tl_thread = start->record.get();
  if (!start->record->name.empty()) {
    // Linux limits thread names to 15 characters plus the terminating null and refuses longer
    // names, so the name is cut first.
    pthread_setname_np(pthread_self(), start->record->name.substr(0, 15).c_str());
  }
  std::optional<std::string> failure;
  try {
    start->body();
  } catch (const ShellStopping&) {
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Captured state is destroyed while the thread still counts as running, so stop_threads never
  // returns while it is still being torn down.
  start->body = nullptr;  // the body's captures die before the thread counts as finished
  {
    std::lock_guard hold(start->core->mutex);
    if (failure) start->core->record_locked("thread_failed", start->record->name, Json(), failure);
    // Set under the lock, with a notify, so settle and stop_threads see the change at once.
    start->record->state = HeadlessThreadInfo::State::Finished;
    start->core->notify_locked();
  }
  tl_core = nullptr;
  tl_thread = nullptr;
  return nullptr;
}

}  // namespace

Status HeadlessShell::start_thread(std::function<void()> body, ThreadOptions options) {
  auto record = std::make_shared<ThreadRecord>();
  record->name = options.name;
  record->stack_size = options.stack_size;
  const Json detail = {{"name", options.name}, {"stack_size", options.stack_size}};
  {
    std::lock_guard hold(core_->mutex);
    // Refused after stop, because nothing would ever join or wake a new thread.
    if (core_->stopping) {
      return core_->refuse_locked("start_thread", options.name, "the shell has stopped", detail);
    }
    if (auto message = core_->injected_locked(HeadlessOp::StartThread, options.name)) {
      return core_->refuse_locked("start_thread", options.name, *message, detail);
    }
    // Counted before it runs, so that a settle() right after this call waits for it.
    core_->threads.push_back(record);
    core_->notify_locked();
  }
  // Undoes the early registration on a pthread failure. Otherwise settle would wait forever on a
  // thread that never ran.
  auto refused = [&](int code) -> Status {
    std::string message =
        std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
    std::lock_guard hold(core_->mutex);
    std::erase(core_->threads, record);
    core_->notify_locked();
    return core_->refuse_locked("start_thread", options.name, std::move(message), detail);
  };
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return refused(code);
  // Zero keeps the platform's default stack size.
  if (options.stack_size != 0) {
    if (int code = pthread_attr_setstacksize(&attributes, options.stack_size); code != 0) {
      pthread_attr_destroy(&attributes);
      return refused(code);
    }
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{core_, record, std::move(body)});
  {
    // Held across creation so that the record is complete before anyone reads it.
    std::lock_guard hold(core_->mutex);
    // The thread needs the mutex to finish, so it cannot mark itself Finished before handle and
    // joinable are set below.
    int code = pthread_create(&record->handle, &attributes, &thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (code == 0) {
      // Released only on success. On failure the unique_ptr still owns the block and frees it.
      start.release();  // the thread owns it now
      record->joinable = true;
      core_->record_locked("start_thread", options.name, detail);
      return {};
    }
    std::erase(core_->threads, record);
    core_->notify_locked();
    std::string message =
        std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
    return core_->refuse_locked("start_thread", options.name, std::move(message), detail);
  }
}

void HeadlessShell::pause_thread(std::chrono::nanoseconds duration) {
  // On the UI thread a pause moves virtual time itself, running any sleepers that become due. A
  // non-positive duration does nothing there.
  if (core_->on_ui_thread()) {
    if (duration > std::chrono::nanoseconds::zero()) core_->advance(duration);
    return;
  }
  core_->pause(duration);
}

MonotonicInstant HeadlessShell::monotonic_now() {
  std::lock_guard hold(core_->mutex);
  return core_->monotonic;
}

std::int64_t HeadlessShell::wall_clock_ns() {
  std::lock_guard hold(core_->mutex);
  return core_->wall_ns;
}

// Has no HeadlessOp, so it cannot be made to fail. Each line is both kept and recorded.
void HeadlessShell::write_stderr_line(std::string_view line) {
  std::lock_guard hold(core_->mutex);
  core_->stderr_lines.emplace_back(line);
  core_->record_locked("stderr", "", {{"line", line}});
}

// ---- Control: time and the UI thread ----------------------------------------------------------

void HeadlessShell::advance(std::chrono::nanoseconds duration) {
  require_ui_thread("advance");
  core_->advance(duration);
}

void HeadlessShell::settle() {
  require_ui_thread("settle");
  core_->settle();
}

std::size_t HeadlessShell::pump() {
  require_ui_thread("pump");
  return core_->pump_all();
}

void HeadlessShell::set_wall_clock_ns(std::int64_t ns) {
  std::lock_guard hold(core_->mutex);
  core_->wall_ns = ns;
}

// Sorted earliest first. replace_program reads the first entry as the next wake.
std::vector<MonotonicInstant> HeadlessShell::sleeper_wake_times() const {
  std::lock_guard hold(core_->mutex);
  std::vector<MonotonicInstant> wakes;
  for (const Sleeper* sleeper : core_->sleepers) {
    if (!sleeper->woken) wakes.push_back(sleeper->wake);
  }
  std::ranges::sort(wakes);
  return wakes;
}

// A snapshot that includes finished threads, in start order.
std::vector<HeadlessThreadInfo> HeadlessShell::threads() const {
  std::lock_guard hold(core_->mutex);
  std::vector<HeadlessThreadInfo> infos;
  for (const auto& thread : core_->threads) {
    infos.push_back({thread->name, thread->stack_size, thread->state, thread->wakes_at});
  }
  return infos;
}

void HeadlessShell::set_settle_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard hold(core_->mutex);
  core_->settle_timeout = timeout;
}

// ---- Control: configuration -------------------------------------------------------------------

void HeadlessShell::set_monitors(std::vector<Monitor> monitors,
                                 std::optional<std::size_t> primary) {
  std::lock_guard hold(core_->mutex);
  core_->monitors = std::move(monitors);
  core_->primary = primary;
}

void HeadlessShell::set_cursor(std::optional<PhysicalPoint> position) {
  std::lock_guard hold(core_->mutex);
  core_->cursor = position;
}

// While verdicts are held, the set and its callback wait for give_shortcut_verdict. Otherwise the
// base Shell handles them.
void HeadlessShell::bind_shortcuts(std::vector<ShortcutRequest> requests, ShortcutVerdict verdict) {
  {
    std::lock_guard hold(core_->mutex);
    if (core_->hold_shortcut_verdicts) {
      core_->held_shortcut_sets.emplace_back(std::move(requests), std::move(verdict));
      return;
    }
  }
  Shell::bind_shortcuts(std::move(requests), std::move(verdict));
}

void HeadlessShell::hold_shortcut_verdicts(bool hold) {
  std::lock_guard guard(core_->mutex);
  core_->hold_shortcut_verdicts = hold;
}

std::vector<std::vector<ShortcutRequest>> HeadlessShell::held_shortcut_sets() const {
  std::lock_guard hold(core_->mutex);
  std::vector<std::vector<ShortcutRequest>> sets;
  for (const auto& held : core_->held_shortcut_sets)
    sets.push_back(held.first);
  return sets;
}

// at() throws on a bad index. The set stays held, so the same set can be given a verdict more than
// once. The callback runs without the lock.
void HeadlessShell::give_shortcut_verdict(std::size_t index, std::vector<bool> accepted) {
  ShortcutVerdict verdict;
  {
    std::lock_guard hold(core_->mutex);
    verdict = core_->held_shortcut_sets.at(index).second;
  }
  if (verdict) verdict(accepted);
}

// Affects only later registrations: a shortcut already registered stays registered.
void HeadlessShell::refuse_shortcut(const Shortcut& shortcut) {
  std::lock_guard hold(core_->mutex);
  core_->refused_shortcuts.push_back(shortcut);
}

void HeadlessShell::set_login_start(bool enabled) {
  std::lock_guard hold(core_->mutex);
  core_->login_start = enabled;
}

void HeadlessShell::set_roaming_data_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard hold(core_->mutex);
  core_->data_folder = std::move(folder);
}

void HeadlessShell::set_current_args(std::vector<std::string> args) {
  std::lock_guard hold(core_->mutex);
  core_->args = std::move(args);
}

void HeadlessShell::set_program_replaceable(bool replaceable) {
  std::lock_guard hold(core_->mutex);
  core_->program_replaceable = replaceable;
}

void HeadlessShell::set_new_program(NewProgram program) {
  std::lock_guard hold(core_->mutex);
  core_->new_program = std::move(program);
}

std::vector<std::pair<std::string, Json>> HeadlessShell::passed_commands() const {
  std::lock_guard hold(core_->mutex);
  return core_->passed_commands;
}

void HeadlessShell::send_ending_signal(int signal) {
  std::lock_guard hold(core_->mutex);
  core_->ending_signal_locked(signal);
}

// An empty target fires during the next call of that op on any target. The signal arrives before
// that call's own injected failure is checked.
void HeadlessShell::send_ending_signal_during(HeadlessOp op, int signal, std::string target) {
  std::lock_guard hold(core_->mutex);
  core_->signal_rules.push_back({op, std::move(target), signal});
}

// Starts a fresh hold: a signal noted during an earlier hold is forgotten.
void HeadlessShell::hold_ending_signals() {
  std::lock_guard hold(core_->mutex);
  core_->signals_held = true;
  core_->noted_signal = 0;
  core_->record_locked("hold_ending_signals", "");
}

int HeadlessShell::noted_ending_signal() const {
  std::lock_guard hold(core_->mutex);
  return core_->noted_signal;
}

// Returns the noted signal and clears it, but adds no exit code; what the program does with it
// shows in what it calls next.
int HeadlessShell::release_ending_signals() {
  std::lock_guard hold(core_->mutex);
  core_->signals_held = false;
  core_->record_locked("release_ending_signals", "", {{"noted", core_->noted_signal}});
  return std::exchange(core_->noted_signal, 0);
}

std::string HeadlessShell::platform_name() const {
  std::lock_guard hold(core_->mutex);
  return core_->platform_name;
}

void HeadlessShell::set_platform_name(std::string name) {
  std::lock_guard hold(core_->mutex);
  core_->platform_name = std::move(name);
}

void HeadlessShell::while_installer_starts(std::function<Status()> meanwhile) {
  std::lock_guard hold(core_->mutex);
  core_->while_installer_starts = std::move(meanwhile);
}

void HeadlessShell::set_http_handler(HttpHandler handler) {
  std::lock_guard hold(core_->mutex);
  core_->http_handler = std::move(handler);
}

// A negative count is stored as -1 and fails forever. A count of 0 makes a rule that never fires.
// Rules are matched in the order they were added.
void HeadlessShell::inject_failure(HeadlessOp op, std::string message, std::string target,
                                   int times) {
  std::lock_guard hold(core_->mutex);
  core_->failures.push_back({op, std::move(message), std::move(target), times < 0 ? -1 : times});
}

// Signal rules are kept.
void HeadlessShell::clear_failures() {
  std::lock_guard hold(core_->mutex);
  core_->failures.clear();
}

// ---- Control: what a user and the system do ---------------------------------------------------

PendingReply HeadlessShell::call_command(std::string_view window, std::string_view page_url,
                                         std::string_view name, Json args) {
  return call(window, page_url, name, std::move(args), false);
}

PendingReply HeadlessShell::call_command_with_bytes(std::string_view window,
                                                    std::string_view page_url,
                                                    std::string_view name) {
  return call(window, page_url, name, Json(), true);
}

PendingReply HeadlessShell::call(std::string_view window, std::string_view page_url,
                                 std::string_view name, Json args, bool bytes_payload) {
  require_ui_thread("call_command");
  // Parsed before anything else, so a malformed page address throws before any record is made.
  const Url page = parse_address(page_url);
  auto slot = std::make_shared<ReplySlot>();
  PendingReply pending(core_, slot);
  const std::string command(name);

  // Only the first answer becomes the reply; later calls still count in responder_calls. It can be
  // called from any thread, so it takes the lock itself.
  auto settle_with = [core = core_, slot](CommandReply reply) {
    std::lock_guard hold(core->mutex);
    ++slot->responder_calls;
    if (!slot->reply) slot->reply = std::move(reply);
    core->notify_locked();
  };

  CommandRouter router;
  std::shared_ptr<const AppConfig> config;
  {
    std::lock_guard hold(core_->mutex);
    Json detail = {{"page", page.str()}, {"command", command}};
    // A bytes payload is recorded as a placeholder instead of its content.
    detail["args"] = bytes_payload ? Json("(bytes)") : args;
    core_->record_locked("command", window, std::move(detail));
    router = core_->description.router;
    config = core_->config;
  }

  // Without a config, access is checked against a default-constructed grant table.
  static const GrantTable kNoGrants;
  auto access = check_access(config ? config->grants : kNoGrants, command, window, page);
  if (auto* refused = std::get_if<AccessRefused>(&access)) {
    // A refused command is answered at once, and the router never sees it.
    settle_with({false, refused->message});
    return pending;
  }
  if (!router) {
    settle_with({false, "Command " + command + " not found"});
    return pending;
  }

  // A missing answer means no handler took the command, which answers the same "not found" as
  // having no router.
  Command::Responder responder = [settle_with, command](std::optional<Answer> answer) {
    if (!answer) {
      settle_with({false, "Command " + command + " not found"});
    } else if (auto* value = std::get_if<Json>(&*answer)) {
      // nlohmann's replace handler puts replacement characters in place of invalid UTF-8 instead
      // of throwing during dump.
      settle_with({true, value->dump(-1, ' ', false, Json::error_handler_t::replace)});
    } else if (auto* text = std::get_if<JsonText>(&*answer)) {
      // JSON text is passed through as given, without parsing.
      settle_with({true, text->text});
    } else {
      settle_with({false, std::get<CommandError>(*answer).message});
    }
  };
  Command call = bytes_payload ? Command::with_bytes_payload(command, std::string(window),
                                                             page.str(), std::move(responder))
                               : Command(command, std::string(window), page.str(), std::move(args),
                                         std::move(responder));
  // A declined command settles through its responder ("not found"); one the router kept
  // settles whenever it is answered.
  router(std::move(call));
  return pending;
}

// The global handler runs first, then the window's own handlers in registration order. All are
// copied out first so they run without the lock. The event is returned as it stands after them,
// which is how request_close reads close_prevented. Events fire even for unknown or closed labels.
WindowEvent HeadlessShell::fire_window_event(std::string_view label, WindowEvent event) {
  require_ui_thread("fire_window_event");
  WindowEventHandler global;
  std::vector<WindowEventHandler> own;
  {
    std::lock_guard hold(core_->mutex);
    Json detail = {{"kind", window_event_name(event.kind)}, {"focused", event.focused}};
    if (event.kind == WindowEventKind::PageEnded) detail["reason"] = event.reason;
    core_->record_locked("window_event", label, std::move(detail));
    global = core_->description.on_window_event;
    if (auto found = core_->window_handlers.find(label); found != core_->window_handlers.end()) {
      own = found->second;
    }
  }
  if (global) global(label, event);
  for (auto& handler : own)
    handler(label, event);
  return event;
}

// Focus is set without checking that the window exists, is open or can take the focus.
void HeadlessShell::fire_focus(std::string_view label, bool focused) {
  require_ui_thread("fire_focus");
  {
    std::lock_guard hold(core_->mutex);
    if (focused) {
      core_->focused = std::string(label);
    } else if (core_->focused == label) {
      core_->focused.reset();
    }
  }
  WindowEvent event;
  event.kind = WindowEventKind::Focused;
  event.focused = focused;
  fire_window_event(label, event);
}

// A handler that sets close_prevented keeps the window open. A label that is unknown or already
// closed also answers false, after the CloseRequested event.
bool HeadlessShell::request_close(std::string_view label) {
  require_ui_thread("request_close");
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event = fire_window_event(label, event);
  if (event.close_prevented) return false;
  {
    std::lock_guard hold(core_->mutex);
    HeadlessWindow* window = core_->open_window_locked(label);
    if (window == nullptr) return false;
    window->open = false;
    window->visible = false;
    // A closed window loses the focus before Destroyed is fired.
    if (core_->focused == label) core_->focused.reset();
    core_->record_locked("window_closed", label);
  }
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  fire_window_event(label, destroyed);
  return true;
}

// Without a filter, or for an unknown or closed window, every navigation is allowed and recorded.
bool HeadlessShell::attempt_navigation(std::string_view label, std::string_view address) {
  require_ui_thread("attempt_navigation");
  const Url url = parse_address(address);
  std::function<bool(const Url&)> filter;
  {
    std::lock_guard hold(core_->mutex);
    if (HeadlessWindow* window = core_->open_window_locked(label))
      filter = window->spec.on_navigation;
  }
  bool allowed = filter ? filter(url) : true;
  std::lock_guard hold(core_->mutex);
  core_->record_locked("navigation", label, {{"url", url.str()}, {"allowed", allowed}});
  return allowed;
}

// The request is recorded even when no window or handler takes it.
void HeadlessShell::request_new_window(std::string_view label, std::string_view address) {
  require_ui_thread("request_new_window");
  const Url url = parse_address(address);
  std::function<void(const Url&)> handler;
  {
    std::lock_guard hold(core_->mutex);
    if (HeadlessWindow* window = core_->open_window_locked(label)) {
      handler = window->spec.on_new_window;
    }
    core_->record_locked("new_window_request", label, {{"url", url.str()}});
  }
  if (handler) handler(url);
}

// Any event other than Started or Finished is logged as "failed".
void HeadlessShell::fire_page_load(std::string_view label, std::string_view address,
                                   PageLoadEvent event) {
  require_ui_thread("fire_page_load");
  const Url url = parse_address(address);
  std::function<void(const Url&, PageLoadEvent)> handler;
  {
    std::lock_guard hold(core_->mutex);
    if (HeadlessWindow* window = core_->open_window_locked(label)) {
      handler = window->spec.on_page_load;
    }
    const char* name = event == PageLoadEvent::Started    ? "started"
                       : event == PageLoadEvent::Finished ? "finished"
                                                          : "failed";
    core_->record_locked("page_load", label, {{"url", url.str()}, {"event", name}});
  }
  if (handler) handler(url, event);
}

// fire_window_event checks for the UI thread, so this is UI-thread-only too.
void HeadlessShell::end_page(std::string_view label, std::string_view reason) {
  WindowEvent event;
  event.kind = WindowEventKind::PageEnded;
  event.reason = std::string(reason);
  fire_window_event(label, event);
}

// Unknown or closed windows are ignored. Restoring does not give the focus back.
void HeadlessShell::set_minimized(std::string_view label, bool minimized) {
  require_ui_thread("set_minimized");
  std::lock_guard hold(core_->mutex);
  if (HeadlessWindow* window = core_->open_window_locked(label)) {
    window->minimized = minimized;
    if (minimized && core_->focused == label) core_->focused.reset();
  }
}

// Only an enabled item whose id is in the present tray's menu can be chosen. Anything else answers
// false and records nothing.
bool HeadlessShell::choose_tray_item(std::string_view id) {
  require_ui_thread("choose_tray_item");
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard hold(core_->mutex);
    if (!core_->tray || !core_->tray->present) return false;
    const auto& entries = core_->menus[core_->tray->menu.value];
    bool choosable = std::ranges::any_of(entries, [&](MenuItemHandle handle) {
      const HeadlessMenuItem& item = core_->items[handle.value];
      return item.id == id && item.enabled;
    });
    if (!choosable) return false;
    core_->record_locked("tray_choice", id);
    handler = core_->tray_handler;
  }
  if (handler) handler(id);
  return true;
}

// An unregistered shortcut answers false with no record. A registered one delivers Pressed and
// then Released in one go.
bool HeadlessShell::press(const Shortcut& shortcut) {
  require_ui_thread("press");
  ShortcutHandler handler;
  {
    std::lock_guard hold(core_->mutex);
    if (std::ranges::find(core_->shortcuts, shortcut) == core_->shortcuts.end()) return false;
    core_->record_locked("shortcut_pressed", shortcut_text(shortcut));
    handler = core_->description.on_global_shortcut;
  }
  if (handler) {
    handler(shortcut, ShortcutEventKind::Pressed);
    handler(shortcut, ShortcutEventKind::Released);
  }
  return true;
}

void HeadlessShell::launch_second_instance(std::vector<std::string> args, std::string cwd) {
  require_ui_thread("launch_second_instance");
  std::function<void(std::vector<std::string>, std::string)> handler;
  {
    std::lock_guard hold(core_->mutex);
    // Recorded before the handler runs, even when no handler is set.
    core_->record_locked("second_instance", "", {{"args", args}, {"cwd", cwd}});
    handler = core_->description.on_second_instance;
  }
  if (handler) handler(std::move(args), std::move(cwd));
}

// ---- Control: what happened -------------------------------------------------------------------

std::vector<ShellRecord> HeadlessShell::records() const {
  std::lock_guard hold(core_->mutex);
  return core_->log;
}

// Exact match on the op names given by op_name or on the literal names used in the record calls.
std::vector<ShellRecord> HeadlessShell::records_of(std::string_view op) const {
  std::lock_guard hold(core_->mutex);
  std::vector<ShellRecord> found;
  for (const ShellRecord& entry : core_->log) {
    if (entry.op == op) found.push_back(entry);
  }
  return found;
}

// Includes closed windows, as they were when last changed.
std::optional<HeadlessWindow> HeadlessShell::window(std::string_view label) const {
  std::lock_guard hold(core_->mutex);
  auto found = core_->windows.find(label);
  if (found == core_->windows.end()) return std::nullopt;
  return found->second;
}

namespace {
// Tells "never created" apart from "closed": only a label never used throws.
HeadlessWindow existing(const std::optional<HeadlessWindow>& window, std::string_view label) {
  if (!window) throw std::out_of_range("no window labelled \"" + std::string(label) + "\" ever");
  return *window;
}
}  // namespace

// A closed window counts as not visible, whatever its visible flag says.
bool HeadlessShell::visible(std::string_view label) const {
  HeadlessWindow found = existing(window(label), label);
  return found.open && found.visible;
}

PhysicalPosition HeadlessShell::position(std::string_view label) const {
  return existing(window(label), label).position;
}

std::pair<double, double> HeadlessShell::size(std::string_view label) const {
  HeadlessWindow found = existing(window(label), label);
  return {found.width, found.height};
}

WindowTheme HeadlessShell::theme(std::string_view label) const {
  return existing(window(label), label).theme;
}

bool HeadlessShell::click_through(std::string_view label) const {
  return existing(window(label), label).click_through;
}

std::vector<PageEventRecord> HeadlessShell::page_events(std::string_view label) const {
  return existing(window(label), label).page_events;
}

std::vector<std::string> HeadlessShell::scripts(std::string_view label) const {
  return existing(window(label), label).scripts;
}

std::vector<std::string> HeadlessShell::loaded_urls(std::string_view label) const {
  return existing(window(label), label).loaded_urls;
}

std::optional<std::string> HeadlessShell::focused_window() const {
  std::lock_guard hold(core_->mutex);
  return core_->focused;
}

std::optional<HeadlessMenuItem> HeadlessShell::menu_item(std::string_view id) const {
  std::lock_guard hold(core_->mutex);
  // The latest item created with this id.
  for (auto it = core_->items.rbegin(); it != core_->items.rend(); ++it) {
    if (it->second.id == id) return it->second;
  }
  return std::nullopt;
}

std::optional<HeadlessMenuItem> HeadlessShell::menu_item(MenuItemHandle handle) const {
  std::lock_guard hold(core_->mutex);
  auto found = core_->items.find(handle.value);
  if (found == core_->items.end()) return std::nullopt;
  return found->second;
}

// An unknown menu gives an empty list instead of an error.
std::vector<std::string> HeadlessShell::menu_ids(MenuHandle menu) const {
  std::lock_guard hold(core_->mutex);
  std::vector<std::string> ids;
  auto found = core_->menus.find(menu.value);
  if (found == core_->menus.end()) return ids;
  for (MenuItemHandle item : found->second)
    ids.push_back(core_->items[item.value].id);
  return ids;
}

std::optional<HeadlessTray> HeadlessShell::tray() const {
  std::lock_guard hold(core_->mutex);
  return core_->tray;
}

// Takes the lock twice through tray() and menu_ids(). A hidden tray gives an empty list.
std::vector<std::string> HeadlessShell::tray_menu_ids() const {
  std::optional<HeadlessTray> current = tray();
  if (!current || !current->present) return {};
  return menu_ids(current->menu);
}

// Texts as last relabelled, in menu order.
std::vector<std::string> HeadlessShell::tray_menu_texts() const {
  std::lock_guard hold(core_->mutex);
  std::vector<std::string> texts;
  if (!core_->tray || !core_->tray->present) return texts;
  for (MenuItemHandle item : core_->menus[core_->tray->menu.value]) {
    texts.push_back(core_->items[item.value].text);
  }
  return texts;
}

std::vector<Shortcut> HeadlessShell::registered_shortcuts() const {
  std::lock_guard hold(core_->mutex);
  return core_->shortcuts;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard hold(core_->mutex);
  return core_->opened_urls;
}

std::vector<std::string> HeadlessShell::stderr_lines() const {
  std::lock_guard hold(core_->mutex);
  return core_->stderr_lines;
}

std::vector<int> HeadlessShell::exit_codes() const {
  std::lock_guard hold(core_->mutex);
  return core_->exit_codes;
}

std::vector<RunEvent> HeadlessShell::run_events() const {
  std::lock_guard hold(core_->mutex);
  return core_->run_events;
}

std::vector<InstallerStart> HeadlessShell::installer_starts() const {
  std::lock_guard hold(core_->mutex);
  return core_->installer_starts;
}

std::vector<HttpRequest> HeadlessShell::http_requests() const {
  std::lock_guard hold(core_->mutex);
  return core_->http_requests;
}

bool HeadlessShell::login_start() const {
  std::lock_guard hold(core_->mutex);
  return core_->login_start;
}

bool HeadlessShell::built() const {
  std::lock_guard hold(core_->mutex);
  return core_->built;
}

std::vector<std::string> HeadlessShell::components() const {
  std::lock_guard hold(core_->mutex);
  return core_->components;
}

// Null until build succeeds. The pointer refers into the core and is read after the lock is
// released.
const AppDescription* HeadlessShell::description() const {
  std::lock_guard hold(core_->mutex);
  return core_->built ? &core_->description : nullptr;
}

std::shared_ptr<const AppConfig> HeadlessShell::config() const {
  std::lock_guard hold(core_->mutex);
  return core_->config;
}

int HeadlessShell::teardowns() const {
  std::lock_guard hold(core_->mutex);
  return core_->teardowns;
}

int HeadlessShell::restarts() const {
  std::lock_guard hold(core_->mutex);
  return core_->restarts;
}

}  // namespace murlo
