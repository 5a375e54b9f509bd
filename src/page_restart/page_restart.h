#pragma once
// Pages that come back by themselves: when the process that runs a window's page ends (a crash,
// a kill, the system out of memory), the window gets its embedded page again. A page that keeps
// ending is loaded again after a pause that grows, up to a bound, so the program never spins.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace murlo {

// The pause before the page is loaded again: none after the first ending, then one step,
// doubling with every further ending, never more than the bound.
inline constexpr std::int64_t PAGE_RELOAD_STEP_MS = 1000;
inline constexpr std::int64_t PAGE_RELOAD_MAX_MS = 30000;
// A page that ran this long since it was loaded again counts as well again: its next ending is
// a first one.
inline constexpr std::int64_t PAGE_SETTLED_MS = 60000;

// The pause before loading the page again after its `endings`-th ending in a row (1: the first).
std::int64_t page_reload_delay(std::uint32_t endings);

// Watches the window's page: when its process ends, one line goes to standard error naming the
// window and the reason, `forget` runs at once (on the UI thread: what the program knew of the
// page is gone), and the embedded page `page` ("bar.html") is loaded into the window again.
void watch_page(App& app, std::string label, std::string page, std::function<void()> forget);

}  // namespace murlo
