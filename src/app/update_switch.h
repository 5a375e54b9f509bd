#pragma once
// An update's switch from this program to the new one, on the program's side. One object,
// UpdateSwitch, holds it from its start to its end, and the shell's replace_program (or
// start_installer) runs inside it:
//
//   writing ──begin──▶ switching ──the new program is up──▶ passed on ──▶ this process ends
//                          │
//                          └──anything else (a failure, an exception, an ending signal)──▶
//                             rolled back: writing again
//
// While switching only the new program writes the data folder (outbox.json, outbox-files,
// ui.json, shortcuts.json): it reads them as it starts, and a save of this program could
// overwrite what it wrote or have a murl delivered twice. So nothing here writes the folder:
// delivery waits, work that would write waits (after_switch), and a capture made meanwhile is
// kept unanswered (keep_capture). Passed on, each kept capture goes to the new program, which
// saves it in its own outbox, and is answered with its answer; the waiting work goes with this
// process, as the new program does it again. Rolled back, the waiting work and the captures run
// here, in the order they came, and each capture is answered once it is saved.
//
// The signals that end the program (a log-out, ^C, a closed terminal) are held from the
// beginning to the end of the way out, passed on or rolled back: one that comes meanwhile is
// acted on once everything is in its place (end()).
#include <functional>
#include <vector>

#include "app/app.h"

namespace murlo {

// Whether an update's switch runs now (any thread).
bool switch_running(const App& app);
// Runs `work` now or, while a switch runs, once it has rolled back (UI thread only).
void after_switch(App& app, std::move_only_function<void()> work);
// Keeps a capture made while a switch runs (UI thread only): on roll-back `save_here` runs; when
// the new program takes over `pass_on` runs, which hands the capture to it (and answers it with
// its answer). Without a switch `save_here` runs at once.
void keep_capture(App& app, std::move_only_function<void()> save_here,
                  std::move_only_function<void()> pass_on);

class UpdateSwitch {
 public:
  // Begins the switch (UI thread): the ending signals are held, and from now on nothing here
  // writes the data folder. Work already running on other threads is the caller's to wait for.
  explicit UpdateSwitch(App& app);
  // Left without end() (an exception on the way): rolled back, then a signal noted meanwhile is
  // acted on. The shell's own part has rolled back already.
  ~UpdateSwitch();
  UpdateSwitch(const UpdateSwitch&) = delete;
  UpdateSwitch& operator=(const UpdateSwitch&) = delete;

  // The switch's one way out, given how the install went (success: the new program is up, or
  // the installer started). In order:
  //   1. installed: the kept captures go to the new program, in order; the waiting work stays
  //      unanswered, for the process to take along. Not installed: one line on standard error,
  //      then the waiting work and the captures run here, in order.
  //   2. the ending signals are let go; the one noted during the switch, if any, is acted on:
  //   3. installed: this process ends, with code 0 or 128 + that signal. Rolled back: the
  //      program runs on, or with a signal the event loop is asked to exit with 128 + it.
  // Answers whether it was installed.
  bool end(const Status& installed);

 private:
  void pass_on();
  void roll_back() noexcept;
  // Lets go of the ending signals; answers the exit code the one noted asks for (0: none).
  int let_go_of_signals() noexcept;

  App& app_;
  bool ended_ = false;
};

}  // namespace murlo
