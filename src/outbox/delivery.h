#pragma once
// Handing murls to the web application one at a time, and applying its answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"
#include "support/record_reader.h"
#include "support/result.h"

namespace murlo {

inline constexpr std::int64_t ACK_WAIT_SECS = 45;
inline constexpr std::int64_t RETRY_BASE_SECS = 5;
inline constexpr std::int64_t RETRY_MAX_SECS = 300;
inline constexpr std::uint32_t RETRY_SHIFT_CAP = 16;
inline constexpr std::uint32_t MAX_REFUSALS = 5;
inline constexpr std::int64_t DELIVERY_TICK_MS = 1000;

// The web application's answer for a delivered murl.
struct CaptureResult {
  std::string id;
  bool ok = false;
  std::optional<std::string> reason;
};
Result<CaptureResult> read_capture_result(const json::Value& value);

// The page bridge: evaluates window.__murloDesktop.dispatch('<event>', <payload>) in `main`.
void dispatch_to_web_app(App& app, std::string_view event, const Json& payload);
// The same script text, for callers that build it themselves (and for tests).
std::string page_bridge_script(std::string_view event, std::string_view payload_json);

std::int64_t retry_delay(std::uint32_t tries);  // whole seconds
void flush_outbox_head(App& app);
void release_outbox(App& app);
[[noreturn]] void run_delivery_ticker(App& app);
void apply_capture_result(App& app, const CaptureResult& result);

}  // namespace murlo
