/*
 * Reads JSON values into the program's records and plain types, and builds the reader's error
 * texts. A Value wraps a nlohmann::json node. When it came from a strictly read Document, it also
 * carries that document's knowledge of repeated keys, and inside() passes this down to children so
 * nested readers still see repeats. read_record matches Field entries against an object's members
 * or an array's elements; each Field calls its own reader, and every failure goes through the
 * error builders here. read_variant finds an internally tagged enum's tag and returns a Value for
 * the variant's fields, using a skip of one in the array form so read_record starts after the tag.
 */
#include "support/record_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace murlo::json {

// The parts of Value that only the readers here may touch.
struct ValueAccess {
  // Copies the value and changes only the skip, so the copy still refers to the same JSON and
  // document.
  static Value with_skip(const Value& value, std::size_t skip) {
    Value out = value;
    out.skip_ = skip;
    return out;
  }
  static std::size_t skip(const Value& value) { return value.skip_; }
};

std::span<const std::string> Value::repeated_keys() const {
  // A Value built straight from nlohmann::json has no document, so nothing is known about repeats;
  // non-objects have no keys. Both cases give an empty span.
  if (document_ == nullptr || !json_->is_object()) return {};
  return document_->repeated_keys(*json_);
}

std::vector<Value> Value::replaced_values(std::string_view key) const {
  std::vector<Value> values;
  if (document_ == nullptr || !json_->is_object()) return values;
  // Each earlier value is wrapped with inside() so it keeps the document, and read_map can still
  // check its nested repeats.
  for (const nlohmann::json* earlier : document_->replaced_values(*json_, key)) {
    values.push_back(inside(*earlier));
  }
  return values;
}

namespace {

// A string as a debugging view of it shows: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

// The shortest digits that read back as the same double, written out without an exponent and
// always with a decimal point: "9.0", "0.001", 2^64 as "18446744073709552000.0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // With a format but no precision, to_chars writes the shortest digits that read back exactly, as
  // d.ddde±XX, so the digits and exponent can be split below.
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return "?";
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  std::string out;
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.starts_with('-')) {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // Skips a '+' because from_chars does not accept one for integers; a '-' is read as part of the
  // exponent.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  const long point = 1L + exponent;  // digits before the decimal point
  const long size = static_cast<long>(digits.size());
  // For 0.001 the text is 1e-03, so point is -2 and two zeros follow "0."; for 9.0 (9e+00) point
  // equals the single digit's count, so ".0" is appended; for 9.5 (9.5e+00) point 1 splits 95 into
  // 9.5.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= size) {
    out += digits + std::string(static_cast<std::size_t>(point - size), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The JSON integer as an unsigned value; nothing for negative integers and non-integers.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
  // Both integer kinds are checked because nlohmann::json may hold a non-negative integer as
  // either signed or unsigned.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

Status read_unsigned(const Value& value, std::uint64_t max, std::string_view name,
                     std::uint64_t& out) {
  const nlohmann::json& j = value.json();
  if (!j.is_number_integer()) return std::unexpected(invalid_type(j, name));  // floats too
  const auto number = as_unsigned(j);
  // Negative integers and integers above max share the invalid-value text, e.g. 256 read as u8
  // gives "invalid value: integer `256`, expected u8".
  if (!number || *number > max) return std::unexpected(invalid_value(j, name));
  out = *number;
  return {};
}

// Builds the expectation used in length errors, e.g. ("struct Alarm", 1) gives "struct Alarm with
// 1 element".
std::string with_elements(std::string_view name, std::size_t count) {
  return std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace

// ---- Error texts ----------------------------------------------------------------------------

std::string describe(const nlohmann::json& value) {
  // Integers and floats are kept apart, so 9.0 in the text is described as floating point `9.0`,
  // not as an integer.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
      return "byte array";
    // A discarded value has no text of its own and falls through to the generic wording after the
    // switch.
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unexpected value";
}

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

Error invalid_value(const nlohmann::json& found, std::string_view expected) {
  return Error{"invalid value: " + describe(found) + ", expected " + std::string(expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

Error missing_field(std::string_view field) {
  return Error{"missing field `" + std::string(field) + "`"};
}

Error duplicate_field(std::string_view field) {
  return Error{"duplicate field `" + std::string(field) + "`"};
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string message = "unknown variant `" + std::string(variant) + "`, ";
  // The wording depends on the count, e.g. {"once", "daily", "weekly"} gives "expected one of
  // `once`, `daily`, `weekly`".
  if (expected.empty()) {
    message += "there are no variants";
  } else if (expected.size() == 1) {
    message += "expected `" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    message += "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(expected[i]) + "`";
    }
  }
  return Error{std::move(message)};
}

// ---- Plain values ---------------------------------------------------------------------------

Status read_value(const Value& value, std::string& out) {
  if (!value.json().is_string()) return std::unexpected(invalid_type(value.json(), "a string"));
  out = value.json().get_ref<const std::string&>();
  return {};
}

Status read_value(const Value& value, bool& out) {
  if (!value.json().is_boolean()) return std::unexpected(invalid_type(value.json(), "a boolean"));
  out = value.json().get<bool>();
  return {};
}

Status read_value(const Value& value, std::uint8_t& out) {
  std::uint64_t number = 0;
  if (auto status = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8", number);
      !status) {
    return status;
  }
  // The cast keeps every bit because read_unsigned already refused anything above the u8 maximum.
  out = static_cast<std::uint8_t>(number);
  return {};
}

Status read_value(const Value& value, std::uint32_t& out) {
  std::uint64_t number = 0;
  if (auto status = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32", number);
      !status) {
    return status;
  }
  out = static_cast<std::uint32_t>(number);
  return {};
}

Status read_value(const Value& value, std::uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Status read_value(const Value& value, double& out) {
  // is_number also accepts integer JSON values, which get<double> converts.
  if (!value.json().is_number()) return std::unexpected(invalid_type(value.json(), "f64"));
  out = value.json().get<double>();
  return {};
}

// ---- Records --------------------------------------------------------------------------------

Status read_record(const Value& value, std::string_view name, std::span<const Field> fields) {
  const nlohmann::json& j = value.json();

  if (j.is_object()) {
    // Empty when the value has no document, so repeats are only caught in strictly read text.
    const auto repeated = value.repeated_keys();
    // Which fields were given; records are small, so a linear search beats anything clever.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : j.items()) {
      const auto field = std::find_if(fields.begin(), fields.end(),
                                      [&](const Field& f) { return f.name() == key; });
      if (field == fields.end()) continue;  // not a field: skipped whatever it holds
      // Only keys that name a field are checked for repeats, so an unknown key given twice is
      // still skipped. A repeated field is refused before its value is read.
      if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
        return std::unexpected(duplicate_field(field->name()));
      }
      // The first failing field ends the read, leaving earlier targets already written.
      if (auto status = field->read(value.inside(member)); !status) return status;
      seen[static_cast<std::size_t>(field - fields.begin())] = true;
    }
    // Runs only after every present member has read cleanly, so a bad value is reported before a
    // missing field, and the first missing required field in declared order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence() == Presence::required) {
        return std::unexpected(missing_field(fields[i].name()));
      }
    }
    return {};
  }

  if (j.is_array()) {
    // The skip is 1 only in a variant's array form. min keeps count at zero instead of wrapping
    // when skip exceeds the size.
    const std::size_t skip = ValueAccess::skip(value);
    const std::size_t count = j.size() - std::min(skip, j.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // E.g. three fields, the last one required, and an array of two: at i = 2 this gives
      // "invalid length 2, expected struct Alarm with 3 elements".
      if (i >= count) {
        // A short array leaves trailing defaulted fields alone; a required one cannot be left.
        const bool any_required =
            std::any_of(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end(),
                        [](const Field& f) { return f.presence() == Presence::required; });
        if (any_required) {
          return std::unexpected(invalid_length(count, with_elements(name, fields.size())));
        }
        break;
      }
      if (auto status = fields[i].read(value.inside(j[skip + i])); !status) return status;
    }
    // Checked after the fields are read, so an error in a leading element wins. A variant array
    // ["once", a, b, c] with two fields has count 3 and gives "expected 2 elements in sequence".
    if (count > fields.size()) {
      if (skip > 0) {
        const std::size_t n = fields.size();
        return std::unexpected(invalid_length(
            count, std::to_string(n) + (n == 1 ? " element" : " elements") + " in sequence"));
      }
      return std::unexpected(invalid_length(count, "fewer elements in array"));
    }
    return {};
  }

  // Strings, numbers, booleans and null end here, e.g. "invalid type: integer `5`, expected struct
  // Alarm".
  return std::unexpected(invalid_type(j, name));
}

// ---- Internally tagged enums ----------------------------------------------------------------

Result<Variant> read_variant(const Value& value, const TaggedEnum& tagged) {
  const nlohmann::json& j = value.json();
  const nlohmann::json* tag = nullptr;
  // In the object form the fields are read from the same object. read_record skips the tag member
  // unless a field has the same name.
  Value fields = value;

  if (j.is_object()) {
    const auto repeated = value.repeated_keys();
    // Checked before find(), which would only see the last occurrence of the tag.
    if (std::find(repeated.begin(), repeated.end(), tagged.tag) != repeated.end()) {
      return std::unexpected(duplicate_field(tagged.tag));
    }
    const auto it = j.find(tagged.tag);
    if (it == j.end()) return std::unexpected(missing_field(tagged.tag));
    tag = &*it;
  } else if (j.is_array()) {
    if (j.empty()) return std::unexpected(missing_field(tagged.tag));
    tag = &j.front();
    // Skip 1 makes read_record start after the tag and count only the remaining elements.
    fields = ValueAccess::with_skip(value, 1);
  } else {
    return std::unexpected(invalid_type(j, "internally tagged enum " + std::string(tagged.name)));
  }

  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const auto& text = tag->get_ref<const std::string&>();
  const auto found = std::find(tagged.variants.begin(), tagged.variants.end(), text);
  if (found == tagged.variants.end()) {
    return std::unexpected(unknown_variant(text, tagged.variants));
  }
  // The index is the tag's position, e.g. "daily" in {"once", "daily"} gives 1. Matching is exact
  // and case-sensitive.
  return Variant{static_cast<std::size_t>(found - tagged.variants.begin()), fields};
}

}  // namespace murlo::json
