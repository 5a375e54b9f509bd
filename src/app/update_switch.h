#pragma once
// An update's switch from this program to the new one, on the program's side. One object,
// UpdateSwitch, holds it from its start to its end, and the shell's replace_program (or
// start_installer) runs inside it:
//
//   writing ──begin──▶ switching ──the new program is up──▶ passed on (this process ends)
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
  // Begins the switch (UI thread): from now on nothing here writes the data folder. Work already
  // running on other threads is the caller's to wait for.
  explicit UpdateSwitch(App& app);
  // Left without pass_on (a failed install, an exception on the way out): rolled back. The
  // shell's own part has rolled back already.
  ~UpdateSwitch();
  UpdateSwitch(const UpdateSwitch&) = delete;
  UpdateSwitch& operator=(const UpdateSwitch&) = delete;

  // The new program is up: the kept captures go to it, in order (their pass_on). Work that
  // waited stays unanswered, for the process to take along. The caller then ends the process.
  void pass_on();

 private:
  void roll_back() noexcept;

  App& app_;
  bool ended_ = false;
};

}  // namespace murlo
