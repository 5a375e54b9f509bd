// The program's three windows at rest, for the memory measurement (measure-memory): `main` on
// the boot page, `bar` and `toast` hidden, exactly as set-up creates them. Prints "ready" once
// every page has loaded, then idles.
#include <iostream>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_shell_testing.h"

using namespace murlo;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  auto shell = make_gtk_shell(argc, argv);
  auto config = build_app_context(embedded_assets());
  if (!config) {
    std::cerr << config.error().message << "\n";
    return 2;
  }
  int loaded = 0;
  AppDescription description;
  // The boot page's target does not answer, so it stays on the boot page.
  description.router = [](Command command) {
    if (command.name() != "boot_state") return false;
    command.answer(Json{{"url", "https://127.0.0.1:9/"}});
    return true;
  };
  if (auto built = shell->build(std::move(description),
                                std::make_shared<const AppConfig>(std::move(*config)));
      !built) {
    std::cerr << built.error().message << "\n";
    return 2;
  }
  auto spec = [&](std::string label, std::string page) {
    WindowSpec s;
    s.label = std::move(label);
    s.page = std::move(page);
    s.title = "Murlo";
    s.on_page_load = [&](const Url&, PageLoadEvent event) {
      if (event == PageLoadEvent::Finished) ++loaded;
    };
    return s;
  };
  WindowSpec main = spec("main", "index.html");
  main.width = 1280;
  main.height = 820;
  main.min_width = 420;
  main.min_height = 600;
  main.own_web_process = true;
  WindowSpec bar = spec("bar", "bar.html");
  bar.microphone = true;
  WindowSpec toast = spec("toast", "toast.html");
  for (WindowSpec* s : {&bar, &toast}) {
    s->width = 720;
    s->height = 72;
    s->visible = false;
    s->resizable = false;
    s->decorations = false;
    s->transparent = true;
    s->always_on_top = true;
    s->skip_taskbar = true;
  }
  toast.focused = toast.focusable = toast.page_focus = false;
  for (const WindowSpec* s : {&main, &bar, &toast}) {
    if (auto created = shell->create_window(*s); !created) {
      std::cerr << created.error().message << "\n";
      return 2;
    }
  }
  (void)shell->set_click_through("toast", true);
  if (!gtk_testing::pump_until([&]() { return loaded >= 3; }, 30s)) {
    std::cerr << "the pages did not load\n";
    return 2;
  }
  std::cout << "ready" << std::endl;
  gtk_testing::pump_until([]() { return false; }, std::chrono::hours(1));
  return 0;
}
