#pragma once
// Background updates: a thread that looks for a newer release every six hours, downloads and
// verifies it, keeps it in memory, offers it in the tray, and installs it when the user asks or
// when the program exits.
#include <chrono>
#include <optional>
#include <string>

#include "app/app.h"
#include "support/guarded.h"
#include "update/release.h"

namespace murlo {

inline constexpr std::chrono::seconds UPDATE_FIRST_DELAY{30};
inline constexpr std::chrono::seconds UPDATE_INTERVAL{21'600};

// One downloaded update: the release as announced, and the installer exactly as received
// (verified once already; verified again before it is run). The bytes stay in the text the
// transport filled, so a large download is never held twice.
struct PendingUpdate {
  UpdateRelease update;
  std::string bytes;
};

// The slot that holds a downloaded update until it is installed; empty at start. A poisoned
// lock counts as empty for readers and is left unchanged by writers.
struct PendingUpdateState {
  Guarded<std::optional<PendingUpdate>> slot;
};

// The update thread's body; never returns.
void run_update_thread(App& app);
// One update cycle: check, download, verify, store, offer in the tray. Every failure ends the
// cycle silently.
void check_and_download_update(App& app);
// True when an update waits to be installed (false when the state is absent or poisoned).
bool is_update_pending(App& app);
// Takes the pending update out of the slot, verifies it again and starts its installer; a
// started installer ends the process with code 0. False when nothing was pending, the
// verification failed or the installer could not be started. From just before the start until
// the process ends, the data folder is the new program's (app/handover.h); a start that fails
// gives it back and writes one line to standard error.
bool install_pending_update(App& app);
// The pending release's version text (desktop_info's `updateReady`), or nothing.
std::optional<std::string> pending_update_version(App& app);

}  // namespace murlo
