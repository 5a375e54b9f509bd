#include "app/update_switch.h"

#include <exception>
#include <utility>

namespace murlo {

bool switch_running(const App& app) {
  return app.switch_running.load();
}

void after_switch(App& app, std::move_only_function<void()> work) {
  if (!switch_running(app)) {
    work();
    return;
  }
  app.kept_during_switch.push_back(KeptDuringSwitch{std::move(work), nullptr});
}

void keep_capture(App& app, std::move_only_function<void()> save_here,
                  std::move_only_function<void()> pass_on) {
  if (!switch_running(app)) {
    save_here();
    return;
  }
  app.kept_during_switch.push_back(KeptDuringSwitch{std::move(save_here), std::move(pass_on)});
}

UpdateSwitch::UpdateSwitch(App& app) : app_(app) {
  app_.switch_running.store(true);
}

UpdateSwitch::~UpdateSwitch() {
  if (!ended_) roll_back();
}

void UpdateSwitch::roll_back() noexcept {
  ended_ = true;
  app_.switch_running.store(false);
  // What is kept meanwhile may keep more only while the switch runs, which it no longer does.
  auto kept = std::exchange(app_.kept_during_switch, {});
  for (KeptDuringSwitch& item : kept) {
    try {
      if (item.work) item.work();
    } catch (const std::exception& e) {
      app_.shell.write_stderr_line(std::string("[murlo] after the update did not install: ") +
                                   e.what());
    } catch (...) {
    }
  }
}

void UpdateSwitch::pass_on() {
  ended_ = true;
  // The waiting work stays unanswered: it goes with the process, which ends next.
  for (KeptDuringSwitch& item : app_.kept_during_switch) {
    if (auto pass_on = std::exchange(item.pass_on, nullptr)) pass_on();
  }
}

}  // namespace murlo
