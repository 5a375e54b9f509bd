#pragma once
// The main window's policies: where its pages may navigate, what happens to the windows and
// pages it would open, closing to the tray, and bringing it forward (second launch, tray, ...).
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"
#include "support/url.h"

namespace murlo {

bool allow_main_navigation(App& app, const Url& address);
void on_main_new_window(App& app, const Url& address);
void on_main_page_load(App& app, const Url& address, PageLoadEvent event);
// The page in `main` is gone (a new load started, its process ended): it is not ready for
// captures, and a murl it was offered is offered again once the web application is ready.
void forget_main_page(App& app);
void on_window_event(App& app, std::string_view label, WindowEvent& event);
void show_main_window(App& app);
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);
bool is_external_url(std::string_view text);
// The web application's root address: its origin followed by "/".
std::string web_app_url(App& app);

}  // namespace murlo
