// The signals that end the program (a log-out, ^C, a closed terminal) held for a while: an
// update's switch notes one instead of ending in the middle, finishes its way out, and then the
// program acts on it. Signal handling is the process's, so the hold is too.
#include <signal.h>

#include <array>
#include <atomic>

#include "shell/gtk/gtk_components.h"

namespace murlo::gtk {
namespace {

// The first ending signal noted during the hold (0: none). Set by the handler only.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);

void note(int signal) {
  int none = 0;
  noted.compare_exchange_strong(none, signal);
}

struct Hold {
  bool held = false;
  std::array<struct sigaction, kEndingSignals.size()> previous{};
};
Hold hold;

}  // namespace

void GtkShell::hold_ending_signals() {
  if (hold.held) return;
  noted.store(0);
  struct sigaction noting {};
  noting.sa_handler = note;
  // Calls the signal interrupts start again where they can: the saves and the talk to the new
  // program go on as if nothing came. Those that never restart (poll, sleeps) are waited on in
  // loops that look at the clock.
  noting.sa_flags = SA_RESTART;
  sigemptyset(&noting.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    sigaction(kEndingSignals[i], &noting, &hold.previous[i]);
  hold.held = true;
}

int GtkShell::noted_ending_signal() const {
  return noted.load();
}

int GtkShell::release_ending_signals() {
  if (!hold.held) return 0;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    sigaction(kEndingSignals[i], &hold.previous[i], nullptr);
  hold.held = false;
  return noted.exchange(0);
}

}  // namespace murlo::gtk
