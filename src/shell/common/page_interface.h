#pragma once
// The page interface: the one global object every embedded page (and the web application) finds
// before its own scripts run, `window.__murloShell`, with
//   invoke(command, args)  -> a promise of the command's JSON answer, rejected with the refusal
//                             or error text;
//   listen(event, handler) -> a promise of an unlisten function; the handler receives
//                             `{ event, payload }` with the parsed JSON payload (or null).
// Both shells put the same script into the page's own world. The script speaks to the shell's
// native side only through DOM events on the page's own document (kCallEvent, kReplyEvent,
// kPageEvent), which each shell's bridge carries across; a cross-origin frame cannot reach that
// document, and whatever the page forges this way is still checked natively against the
// address the view committed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace murlo {

// DOM event types on the page's document. Details are JSON texts.
inline constexpr std::string_view kCallEvent = "murlo-shell:call";    // page -> bridge
inline constexpr std::string_view kReplyEvent = "murlo-shell:reply";  // bridge -> page
inline constexpr std::string_view kPageEvent = "murlo-shell:event";   // bridge -> page

// The URL opener's own command; no capability grants it, so the link-click script's requests
// are refused by the access check.
inline constexpr std::string_view kOpenerOpenCommand = "opener_open_url";

// The page's world: defines the frozen `window.__murloShell` object.
std::string_view page_interface_script();
// The URL opener's link-click script (page's world, after the page interface).
std::string_view link_click_script();

// One call as the page interface sends it (the detail of kCallEvent).
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args;         // the parsed arguments (an object unless the page sent otherwise)
  bool bytes_payload = false;  // the page passed raw bytes instead of a JSON value
};

// Reads a kCallEvent detail. Fails for anything the page interface would not have sent.
Result<PageCall> parse_page_call(std::string_view detail);

// The kReplyEvent detail that settles call `id`: resolved with the JSON text of the answer, or
// rejected with an error text.
std::string page_reply_resolved(std::uint64_t id, std::string_view answer_json);
std::string page_reply_rejected(std::uint64_t id, std::string_view message);

// The kPageEvent detail for event `event` with a JSON text payload (nullopt: null).
std::string page_event_detail(std::string_view event, const std::optional<std::string>& payload);

}  // namespace murlo
