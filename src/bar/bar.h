#pragma once
// The capture bar window, its commands, and the voice and screenshot actions.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"
#include "support/result.h"

namespace murlo {

inline constexpr double BAR_WIDTH = 720.0;
inline constexpr double BAR_MIN_HEIGHT = 72.0;
inline constexpr double BAR_MAX_HEIGHT = 180.0;
inline constexpr double BAR_TOP_RATIO = 0.22;
inline constexpr std::size_t MAX_MURL_CHARS = 5000;
inline constexpr std::size_t MAX_VOICE_BYTES = 6291456;
inline constexpr std::int64_t CURSOR_POLL_MS = 16;

void show_bar(App& app);
void hide_bar(App& app);
void show_bar_window(App& app);  // UI thread
void hide_bar_window(App& app);  // UI thread
bool is_bar_visible(App& app);
void on_bar_window_event(App& app, const WindowEvent& event);

// Where a window of BAR_WIDTH logical px goes on a monitor: centred, its top BAR_TOP_RATIO down;
// rounded half away from zero and saturated to 32 bits (NaN gives 0).
PhysicalPosition bar_position_on(const Monitor& monitor);
// The monitor under the cursor, else the primary one, else none.
std::optional<Monitor> monitor_under_cursor(App& app);

// Command bodies.
void bar_resize(App& app, double height);
Json bar_state(App& app);
// The capture commands answer true once the murl is on disk and false when the outbox is full;
// any other failure is an error naming its cause, and nothing is queued then.
Result<bool> bar_submit(App& app, std::string_view text);
Result<bool> bar_submit_voice(App& app, std::string_view base64, std::string_view mime);

std::string normalize_mime(std::string_view mime);
void toggle_voice(App& app);
// Asks the bar to send the recording under way now, as when it loses the focus (an update's new
// program is up). Answers whether it asked: only a bar that shows can be recording.
bool send_bar_recording(App& app);
void start_screenshot(App& app);

}  // namespace murlo
