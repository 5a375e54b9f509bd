#pragma once
// Start-up, set-up, the command router and the main window's policies.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.h"
#include "shell/shell.h"
#include "support/url.h"

namespace murlo {

// Start-up: describes the application, builds the configuration on its own thread, has the shell
// build the application and runs the event loop. Answers the process exit code when the shell's
// run() returns (the real shells never do).
int app_main(Shell& shell);
void on_run_event(App& app, RunEvent event);
Status setup_app(App& app);

// The router: every page command the access check admitted comes here.
bool route_command(App& app, Command command);

// Main window policies.
bool allow_main_navigation(App& app, const Url& address);
void on_main_new_window(App& app, const Url& address);
void on_main_page_load(App& app, const Url& address, PageLoadEvent event);
void on_window_event(App& app, std::string_view label, WindowEvent& event);
void show_main_window(App& app);
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);
bool is_external_url(std::string_view text);
std::string web_app_url(App& app);

// Core command bodies.
void set_ui_command(App& app, const struct Ui& ui);
void web_ready(App& app);
Json boot_state(App& app);
Json desktop_info(App& app);
// Answers through `answer` once the opener has reported (true: the handler started).
void open_external(App& app, std::string_view url, std::move_only_function<void(bool)> answer);
bool get_autostart(App& app);
bool set_autostart(App& app, bool enabled);

}  // namespace murlo
