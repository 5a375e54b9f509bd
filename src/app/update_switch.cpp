/*
 * Holds this program's side of an update switch: the UpdateSwitch constructor holds the ending
 * signals and sets switch_running, after_switch and keep_capture queue work on the App while that
 * flag is set, and end(), or the destructor when end() was not reached, either passes the kept
 * captures on or runs the kept work here, then releases the signals and exits or asks to exit
 * accordingly.
 */
#include "app/update_switch.h"

#include <exception>
#include <string>
#include <utility>

namespace murlo {
namespace {

// Writing to standard error may itself throw; swallowing that keeps say usable from noexcept code
// and the destructor.
void say(App& app, const std::string& line) noexcept {
  try {
    app.shell.write_stderr_line(line);
  } catch (...) {
  }
}

// Runs one kept item; what it throws costs a line, and the others still run.
void run_kept(App& app, std::move_only_function<void()>& work, const char* when) noexcept {
  try {
    if (work) work();
  } catch (const std::exception& e) {
    say(app, std::string("[murlo] ") + when + ": " + e.what());
  } catch (...) {
    say(app, std::string("[murlo] ") + when + ": an unknown failure");
  }
}

}  // namespace

bool switch_running(const App& app) {
  return app.switch_running.load();
}

void after_switch(App& app, std::move_only_function<void()> work) {
  if (!switch_running(app)) {
    work();
    return;
  }
  // A plain work item has a null pass_on, which run_kept skips, so it runs only on roll-back.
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
  app_.shell.hold_ending_signals();
  app_.switch_running.store(true);
}

UpdateSwitch::~UpdateSwitch() {
  if (ended_) return;
  roll_back();
  // Only a signal noted during the switch leads to an exit request, and the request is guarded
  // because a destructor must not throw.
  if (const int code = let_go_of_signals(); code != 0) {
    try {
      (void)app_.shell.request_exit(code);
    } catch (...) {
    }
  }
}

bool UpdateSwitch::end(const Status& installed) {
  if (installed) {
    pass_on();
  } else {
    say(app_, "[murlo] the update was not installed: " + installed.error().message);
    roll_back();
  }
  const int code = let_go_of_signals();
  if (installed) {
    app_.shell.exit_process(code);
  } else if (code != 0) {
    (void)app_.shell.request_exit(code);
  }
  return installed.has_value();
}

void UpdateSwitch::pass_on() {
  ended_ = true;
  // The waiting work stays unanswered: it goes with the process, which ends next.
  for (KeptDuringSwitch& item : app_.kept_during_switch) {
    // Taken out of its item before it runs, so each capture's pass_on is called at most once.
    auto pass_on = std::exchange(item.pass_on, nullptr);
    run_kept(app_, pass_on, "a capture was not passed on to the new program");
  }
}

void UpdateSwitch::roll_back() noexcept {
  ended_ = true;
  app_.switch_running.store(false);
  // What is kept meanwhile may keep more only while the switch runs, which it no longer does.
  auto kept = std::exchange(app_.kept_during_switch, {});
  for (KeptDuringSwitch& item : kept)
    run_kept(app_, item.work, "after the update did not install");
}

int UpdateSwitch::let_go_of_signals() noexcept {
  try {
    const int signal = app_.shell.release_ending_signals();
    // A held signal n gives exit code 128 + n, so signal 2 gives 130; a release that throws counts
    // as no signal.
    return signal != 0 ? 128 + signal : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace murlo
