#pragma once
// The capture bar window, its commands, and the voice and screenshot actions.
#include <chrono>
#include <cstdint>
#include <optional>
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
// How long an update's switch waits, once the new program is up, for the bar's answer to
// voice_stop before its windows go.
inline constexpr std::chrono::seconds BAR_RECORDING_PATIENCE{10};

// What an update's switch asks once the new program is up: the bar sends the recording under
// way now, as when it loses the focus, or one the focus going ended a moment ago (only a page
// that listens is asked). Its answer, the voice note (bar_submit_voice) or bar_no_recording when
// it sends none, is awaited for BAR_RECORDING_PATIENCE.
WhenUp ask_bar_for_recording(App& app);
// The bar's answer came (UI thread): its voice note, or bar_no_recording.
void bar_recording_answered(App& app);
// After the switch (UI thread): one line on standard error when the bar was asked and did not
// answer in time; a recording it held then does not reach the new program.
void stop_awaiting_bar_recording(App& app);

// The bar's page listens (it asked for bar_state, whose answer carries its texts and what was
// handed back meanwhile); `handed_back`: that answer carried something, and the bar comes up.
void bar_page_listens(App& app, bool handed_back);
// The bar's page is gone (its process ended): what is handed back waits for the next one.
void forget_bar_page(App& app);
// A capture the outbox could not keep, handed back to the bar as it is when the bar made it:
// `words` in front of its draft (none: a voice note) with the sentence for `reason` ("full"),
// and the bar brought up. A bar whose page does not listen yet gets them once it does.
void hand_back_to_bar(App& app, std::optional<std::string> words, std::string_view reason);
void start_screenshot(App& app);

}  // namespace murlo
