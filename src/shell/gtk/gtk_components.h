#pragma once
// The GTK shell's desktop components beside its windows and pages: the single-instance guard,
// window-state persistence, the tray, system-wide shortcuts, start at login, the URL opener and the
// installer start. Each component's state is a record the shell owns (gtk_shell_impl.h), defined
// in the component's own file; GLib calls back with that record (or a part of it) as its data.
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {

// The signals that end the program: a log-out, ^C, a closed terminal (ending_signals.cpp).
inline constexpr std::array kEndingSignals = {SIGTERM, SIGINT, SIGHUP};

// Called first by build(), before GTK opens the display. Takes the single-instance guard: a
// second launch hands its arguments and working folder to the running instance and ends the
// process with code 0 here.
Status start_components(GtkShell& shell, const AppDescription& description,
                        const AppConfig& config);
// Called by teardown(), before the windows close: saves the window state, removes the tray icon
// and gives up the instance guard (so a restarted or updated program can take it at once).
void stop_components(GtkShell& shell);

// A folder only this user can enter: $XDG_RUNTIME_DIR when it is safe, else murlo-runtime in
// the user's own cache folder (0700, created when missing; never a fixed name in a folder that
// other users can write, where one of them could make it first). Fails when neither can be
// trusted.
Result<std::filesystem::path> private_runtime_folder();

// The user's data at rest (private_data.cpp). WebKit keeps the web application's storage in
// `data` (webview/ in the data folder) and its cache in `cache` (webview/ in the cache folder).
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cache_home();
struct WebFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
Result<WebFolders> web_folders(GtkShell& shell);
// Called by build() before WebKit starts: the data folder, everything the program keeps in it
// and both web folders are made (when missing) or narrowed (when an earlier version left them
// wider) to this user alone. A failure costs a line on standard error.
void make_data_private(GtkShell& shell);

// Window state (window_state.cpp). `restore_window_state` runs when a window is created, before
// it is shown; it also starts watching the window so changes are saved.
void restore_window_state(GtkShell& shell, ShellWindow& window);
void save_window_state(GtkShell& shell);
// While an update's switch runs, the window state is saved once, at the start, and then not
// written until the switch rolls back (the new program reads and writes the same file).
void stop_saving_window_state(GtkShell& shell);
void save_window_state_again(GtkShell& shell);

// Single instance (single_instance.cpp).
Status claim_single_instance(GtkShell& shell, const std::string& identifier,
                             std::function<void(std::vector<std::string>, std::string)> handler);
void release_single_instance(GtkShell& shell);
// Set-up has run and the event loop turns: an updating program's question whether this one is
// up is answered from now on (at once for one asked earlier).
void single_instance_ready(GtkShell& shell);
// The guard's socket, where the new program of an update listens once it holds the guard.
std::filesystem::path single_instance_socket(GtkShell& shell);
// The locked descriptor (-1 when none is held), for the new program of an update to inherit
// under the variable inherited_lock_variable() names: the lock passes without coming free.
int single_instance_lock(GtkShell& shell);
const char* inherited_lock_variable();
// An update's switch begins: launches are acknowledged and kept, in order, not acted on.
void keep_launches(GtkShell& shell);
// The switch rolled back: the guard listens again under its socket's name (the new program may
// have taken it) and the kept launches are acted on. Fails when the guard is not held.
Status listen_again(GtkShell& shell);
// The new program is up and holds the lock too: this program stops listening without removing
// the socket's name (it is the new program's), lets go of its descriptor and hands the kept
// launches on to the new program.
void pass_guard_on(GtkShell& shell);
// Asks the process `pid`, when it is the one listening on the guard's socket, whether it is up;
// answers the connection, on which "ok" comes once it is, or -1 when `pid` does not listen there
// (yet) or takes the question in not within `wait`. Blocks for no answer; any thread.
int ask_if_up(const std::filesystem::path& socket_path, pid_t pid, std::chrono::milliseconds wait);
// Passes a command on to the process `pid` listening on the guard's socket (the new program of
// an update), under `token`: the command is sent by `give_up`, and its answer (a refusal is an
// answer too) awaited for `answer_wait` more, never past `give_up`. Fails when `pid` does not
// listen there, took the command in or answered not in time; asked again under the same token,
// the new program answers without taking the command twice. A signal meanwhile neither ends
// nor stretches the wait.
Result<Answer> pass_command(const std::filesystem::path& socket_path, pid_t pid,
                            std::string_view name, const Json& args, std::string_view token,
                            std::chrono::steady_clock::time_point give_up,
                            std::chrono::milliseconds answer_wait);

// System-wide shortcuts during an update's switch (shortcuts.cpp). Letting go ungrabs the keys
// (and waits until the X server has them) and closes the portal session (and waits for the
// portal's answer, within a bound), so that the new program can take the same keys; taking back
// grabs or binds them again.
void let_go_of_shortcuts(GtkShell& shell);
void take_back_shortcuts(GtkShell& shell);

// The running executable's path (empty when it cannot be told, or the file is gone).
std::filesystem::path running_executable();

// Tray (tray.cpp).
void remove_tray(GtkShell& shell);

// Shortcuts (shortcuts.cpp).
// The activation token that came with the last portal press, once, for the window it brings up.
std::optional<std::string> take_activation_token(GtkShell& shell);

}  // namespace murlo::gtk
