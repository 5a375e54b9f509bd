#pragma once
// The records of the notification commands: what the web application asks to be shown, and when.
// They are plain values; the program never stores them (only a platform's notification facility
// would).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/record_reader.h"
#include "support/result.h"

namespace murlo {

inline constexpr std::size_t MAX_IDENTIFIER_CHARS = 200;
inline constexpr std::size_t MAX_TITLE_CHARS = 200;
inline constexpr std::size_t MAX_BODY_CHARS = 1000;
inline constexpr std::size_t MAX_DATA_BYTES = 4000;  // bytes of the UTF-8 form, not characters

// When a notification fires. The variants are declared in the order the reader's messages list
// their tags: "date", "daily", "weekly".
// (No default member initialisers in the variants: the enclosing record's variant needs them
// default-constructible before the record is complete. Value-initialise them: `Daily{}`.)
struct Trigger {
  struct Date {
    double date;  // Unix milliseconds; fires once
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct Daily {
    std::uint8_t hour;
    std::uint8_t minute;
    friend bool operator==(const Daily&, const Daily&) = default;
  };
  struct Weekly {
    std::uint8_t weekday;
    std::uint8_t hour;
    std::uint8_t minute;
    friend bool operator==(const Weekly&, const Weekly&) = default;
  };

  std::variant<Date, Daily, Weekly> when;
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

// One notification (fields in declared order).
struct Request {
  std::string identifier;
  std::string title;
  std::string body;
  std::string data;  // opaque to the program
  Trigger trigger;
  friend bool operator==(const Request&, const Request&) = default;
};

// Read from a JSON object or an array of the fields in declared order; the error is the reader's
// text ("missing field `title`", "unknown variant `yearly`, expected one of ...").
// A value parsed by the shell converts implicitly; a strictly read document also reports repeats.
Result<Request> read_request(const json::Value& value);
Result<Trigger> read_trigger(const json::Value& value);

// True when every field is within its limits and a Date trigger lies strictly after `now_ms`
// (Unix milliseconds as a double, read once by the caller).
bool validate_request(const Request& request, double now_ms);

// Compact JSON text, members in declared order, the trigger's "type" first.
std::string request_list_to_json_text(const std::vector<Request>& requests);

}  // namespace murlo
