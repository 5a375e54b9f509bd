/*
 * Reads notification requests and their triggers from JSON, checks them against the limits, and
 * writes a list of requests back as compact JSON text. read_request reads the five fields and
 * hands "trigger" to read_trigger, which picks a variant by its "type" tag and reads that
 * variant's fields. validate_request is the check applied before scheduling.
 * request_list_to_json_text writes each request by hand and escapes its strings through nlohmann,
 * which replaces invalid UTF-8 rather than throwing.
 */
#include "notify/notify_records.h"

#include <cmath>
#include <string_view>

#include "support/unicode.h"

namespace murlo {

namespace {

// The tag order must match the alternatives of Trigger::when, because read_trigger maps the
// variant index straight to Date, Daily and Weekly.
constexpr std::string_view kTriggerTags[] = {"date", "daily", "weekly"};
constexpr json::TaggedEnum kTrigger{"Trigger", "type", kTriggerTags};

template <typename T>
Result<Trigger> as_trigger(Status status, T variant) {
  if (!status) return std::unexpected(std::move(status.error()));
  return Trigger{std::move(variant)};
}

// Strings from the platform are not guaranteed to be UTF-8; a bad byte must not end the answer.
std::string json_string(const std::string& text) {
  // With error_handler_t::replace an invalid byte becomes U+FFFD instead of raising; indent -1
  // keeps the output compact, and ensure_ascii false writes other characters as UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_trigger(std::string& out, const Trigger& trigger) {
  if (const auto* date = std::get_if<Trigger::Date>(&trigger.when)) {
    out += R"({"type":"date","date":)";
    // JSON has no infinity or NaN; such a date cannot come back in anyway.
    out += std::isfinite(date->date) ? nlohmann::json(date->date).dump() : "null";
  } else if (const auto* daily = std::get_if<Trigger::Daily>(&trigger.when)) {
    // std::to_string promotes the uint8_t fields to int, so hour 7 prints as 7 and not as a
    // character.
    out += R"({"type":"daily","hour":)" + std::to_string(daily->hour) + R"(,"minute":)" +
           std::to_string(daily->minute);
  } else {
    // Anything that is neither Date nor Daily is Weekly, the only other alternative.
    const auto& weekly = std::get<Trigger::Weekly>(trigger.when);
    out += R"({"type":"weekly","weekday":)" + std::to_string(weekly.weekday) + R"(,"hour":)" +
           std::to_string(weekly.hour) + R"(,"minute":)" + std::to_string(weekly.minute);
  }
  out += '}';
}

}  // namespace

Result<Trigger> read_trigger(const json::Value& value) {
  auto variant = json::read_variant(value, kTrigger);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // Index 0 is "date" and 1 is "daily"; the default case takes "weekly".
  switch (variant->index) {
    case 0: {
      Trigger::Date date{};
      return as_trigger(json::read_record(variant->fields, "struct variant Trigger::Date",
                                          {{"date", date.date, json::required}}),
                        date);
    }
    case 1: {
      Trigger::Daily daily{};
      return as_trigger(json::read_record(variant->fields, "struct variant Trigger::Daily",
                                          {{"hour", daily.hour, json::required},
                                           {"minute", daily.minute, json::required}}),
                        daily);
    }
    default: {
      Trigger::Weekly weekly{};
      return as_trigger(json::read_record(variant->fields, "struct variant Trigger::Weekly",
                                          {{"weekday", weekly.weekday, json::required},
                                           {"hour", weekly.hour, json::required},
                                           {"minute", weekly.minute, json::required}}),
                        weekly);
    }
  }
}

Result<Request> read_request(const json::Value& value) {
  // Each field is bound by reference, json::required makes a missing one an error, and "trigger"
  // is read through read_trigger.
  Request request;
  auto status = json::read_record(value, "struct Request",
                                  {
                                      {"identifier", request.identifier, json::required},
                                      {"title", request.title, json::required},
                                      {"body", request.body, json::required},
                                      {"data", request.data, json::required},
                                      {"trigger", request.trigger, read_trigger, json::required},
                                  });
  if (!status) return std::unexpected(std::move(status.error()));
  return request;
}

bool validate_request(const Request& request, double now_ms) {
  // The limits count Unicode scalar values, not bytes: "é" counts as one even though it takes two
  // UTF-8 bytes.
  const std::size_t identifier_chars = unicode::scalar_count(request.identifier);
  // An empty identifier is refused; title and body may be empty.
  if (identifier_chars == 0 || identifier_chars > MAX_IDENTIFIER_CHARS) return false;
  if (unicode::scalar_count(request.title) > MAX_TITLE_CHARS) return false;
  if (unicode::scalar_count(request.body) > MAX_BODY_CHARS) return false;
  // data is measured in bytes, so 4000 ASCII characters fit but 4000 two-byte characters do not.
  if (request.data.size() > MAX_DATA_BYTES) return false;
  if (const auto* date = std::get_if<Trigger::Date>(&request.trigger.when)) {
    // Strictly after: a date equal to now_ms is refused, and NaN or infinity never passes.
    return std::isfinite(date->date) && date->date > now_ms;
  }
  if (const auto* daily = std::get_if<Trigger::Daily>(&request.trigger.when)) {
    // The fields are unsigned, so only the upper bounds need checking: 23:59 passes and hour 24
    // fails.
    return daily->hour < 24 && daily->minute < 60;
  }
  const auto& weekly = std::get<Trigger::Weekly>(request.trigger.when);
  // Weekday runs from 1 through 7, so 0 and 8 are refused.
  return weekly.weekday >= 1 && weekly.weekday <= 7 && weekly.hour < 24 && weekly.minute < 60;
}

std::string request_list_to_json_text(const std::vector<Request>& requests) {
  // An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    if (i != 0) out += ',';
    // Keys follow the declared order, and every string goes through json_string, so quotation
    // marks and control characters are escaped.
    out += R"({"identifier":)" + json_string(request.identifier);
    out += R"(,"title":)" + json_string(request.title);
    out += R"(,"body":)" + json_string(request.body);
    out += R"(,"data":)" + json_string(request.data);
    out += R"(,"trigger":)";
    append_trigger(out, request.trigger);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace murlo
