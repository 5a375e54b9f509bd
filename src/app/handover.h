#pragma once
// The data folder during an update's switch to the new program. From just before the new
// program starts until this one ends, or takes the folder back because the new program did not
// come up, only the new program writes the folder (outbox.json, outbox-files, ui.json,
// shortcuts.json): it reads them as it starts, and a save of this program could overwrite what
// it wrote or have a murl delivered twice.
#include <functional>

#include "app/app.h"

namespace murlo {

// Whether the folder is being handed over now (any thread).
bool handing_over(const App& app);
// Starts the hand-over: from now on nothing here writes the folder. Work already running on
// other threads is the caller's to wait for.
void hand_over_data_folder(App& app);
// Runs `work` now or, while the folder is being handed over, keeps it for when the folder comes
// back (UI thread only).
void when_folder_is_ours(App& app, std::move_only_function<void()> work);
// Ends the hand-over without it: the folder is this program's again, and the work kept
// meanwhile runs, in order (UI thread only).
void take_back_data_folder(App& app);

}  // namespace murlo
