#pragma once
// Reading the program's records from JSON, with the reader's error texts word for word:
// "missing field `title`", "duplicate field `hour`", "invalid type: integer `5`, expected a
// string", "invalid length 3, expected struct Request with 5 elements", ...
//
// A record is read from an object (keys matched exactly; other keys skipped whatever they hold;
// a field given twice refused; a missing field left at its default or refused when required) or
// from an array of its fields in declared order (a shorter array leaves the missing trailing
// fields at their defaults, or is refused when one of them is required; a longer one is refused).
// Any other value is refused with "invalid type: ..., expected struct Name".
//
// Example:
//
//   struct Alarm {
//     std::string id;
//     std::optional<std::string> label;  // null or absent: none
//     std::uint8_t hour = 0;
//     bool armed = true;                 // the default stays when the field is missing
//   };
//
//   murlo::Result<Alarm> read_alarm(const murlo::json::Value& value) {
//     namespace json = murlo::json;
//     Alarm alarm;
//     auto status = json::read_record(value, "struct Alarm", {
//         {"id", alarm.id, json::required},
//         {"label", alarm.label},
//         {"hour", alarm.hour, json::required},
//         {"armed", alarm.armed},
//     });
//     if (!status) return std::unexpected(status.error());
//     return alarm;
//   }
//
//   json::read_from_text(text, read_alarm);  // the program's own file: repeats are known
//   read_alarm(command_args["alarm"]);         // a value parsed by the shell
//
// A field of a type without a built-in reader names its reader: {"when", alarm.when, read_when}
// with `murlo::Result<When> read_when(const json::Value&)`; or the type's namespace declares
// `murlo::Status read_value(const json::Value&, When&)` and {"when", alarm.when} finds it.
// Records inside lists work the same way (std::vector<Alarm> needs read_value for Alarm).
//
// Internally tagged enums (the tag in a member of the object, or first in the array):
//
//   constexpr std::string_view kKinds[] = {"once", "daily"};
//   auto variant = json::read_variant(value, {"Repeat", "type", kKinds});
//   if (!variant) return std::unexpected(variant.error());
//   switch (variant->index) {
//     case 0: ... json::read_record(variant->fields, "struct variant Repeat::Once", {...});
//   }
//
// The order in which an object's members are looked at is the object's own (nlohmann::json keeps
// keys sorted), so when a value holds several faults, the one reported may differ from the one
// that comes first in the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.h"
#include "support/result.h"

namespace murlo::json {

// A JSON value being read, with what is known about its document's repeated keys. It refers to
// the JSON value (and document): keep them alive while it is used.
class Value {
 public:
  // A value parsed elsewhere (a command's arguments): it holds no repeated keys.
  Value(const nlohmann::json& value) : json_(&value) {}  // NOLINT: implicit by design
  // The value of a strictly read text.
  Value(const Document& document) : json_(&document.value()), document_(&document) {}  // NOLINT

  const nlohmann::json& json() const { return *json_; }
  // A value inside this one (an element or a member), sharing the document's knowledge.
  Value inside(const nlohmann::json& child) const { return Value(child, document_); }
  // Keys this object held more than once (empty when unknown or none).
  std::span<const std::string> repeated_keys() const;
  // The values a repeated key of this object held before its last one, in text order.
  std::vector<Value> replaced_values(std::string_view key) const;

 private:
  friend struct ValueAccess;
  Value(const nlohmann::json& value, const Document* document)
      : json_(&value), document_(document) {}

  const nlohmann::json* json_;
  const Document* document_ = nullptr;
  // For the fields of an internally tagged enum's array form: the elements after the tag.
  std::size_t skip_ = 0;
};

// ---- Error texts ----------------------------------------------------------------------------

// How the reader names a value it did not expect: "integer `5`", "floating point `9.5`",
// "string \"abc\"", "boolean `true`", "null", "map", "sequence".
std::string describe(const nlohmann::json& value);
Error invalid_type(const nlohmann::json& found, std::string_view expected);
Error invalid_value(const nlohmann::json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// ---- Readers of plain values --------------------------------------------------------------
// Each writes its target only on success. Expected-type names: "a string", "a boolean", "u8",
// "u32", "u64", "f64", "a sequence", "a map".

Status read_value(const Value& value, std::string& out);
Status read_value(const Value& value, bool& out);
Status read_value(const Value& value, std::uint8_t& out);
Status read_value(const Value& value, std::uint32_t& out);
Status read_value(const Value& value, std::uint64_t& out);
Status read_value(const Value& value, double& out);  // any number, as the nearest double

// null gives none; anything else is read as T.
template <typename T>
Status read_value(const Value& value, std::optional<T>& out);
// An array of T.
template <typename T>
Status read_value(const Value& value, std::vector<T>& out);
// An object of T by key; a key given twice keeps its last value.
template <typename T>
Status read_value(const Value& value, std::map<std::string, T>& out);
template <typename T>
Status read_value(const Value& value, std::unordered_map<std::string, T>& out);

// ---- Records --------------------------------------------------------------------------------

enum class Presence { defaulted, required };
inline constexpr Presence defaulted = Presence::defaulted;
inline constexpr Presence required = Presence::required;

// One field of a record: its JSON name, where its value goes and how it is read.
class Field {
 public:
  template <typename T>
  Field(std::string_view name, T& target, Presence presence = Presence::defaulted)
      : name_(name),
        presence_(presence),
        read_([&target](const Value& value) -> Status { return read_value(value, target); }) {}

  // With a reader of its own: `Result<T> reader(const Value&)`.
  template <typename T, typename Reader>
  requires std::is_invocable_r_v < Result<T>, Reader,
  const Value& > Field(std::string_view name, T& target, Reader reader,
                       Presence presence = Presence::defaulted)
      : name_(name),
  presence_(presence), read_([&target, reader = std::move(reader)](const Value& value) -> Status {
    auto result = reader(value);
    if (!result) return std::unexpected(std::move(result.error()));
    target = std::move(*result);
    return {};
  }) {}

  std::string_view name() const { return name_; }
  Presence presence() const { return presence_; }
  Status read(const Value& value) const { return read_(value); }

 private:
  std::string_view name_;
  Presence presence_;
  std::function<Status(const Value&)> read_;
};

// Reads a record into the fields' targets. `name` is the record's name in errors: "struct Ui",
// "struct variant Trigger::Date". Targets of missing defaulted fields are left as they are, so
// the caller starts from the record's default. On an error the targets may be partly written.
Status read_record(const Value& value, std::string_view name, std::span<const Field> fields);
inline Status read_record(const Value& value, std::string_view name,
                          std::initializer_list<Field> fields) {
  return read_record(value, name, std::span<const Field>(fields.begin(), fields.size()));
}

// ---- Internally tagged enums ----------------------------------------------------------------

struct TaggedEnum {
  std::string_view name;                       // "Trigger"
  std::string_view tag;                        // the tag's member name: "type"
  std::span<const std::string_view> variants;  // tag texts in declared order
};

struct Variant {
  std::size_t index = 0;  // into TaggedEnum::variants
  Value fields;           // read the variant's record from this with read_record
};

// Reads the tag: the member `tag` of an object (anywhere among its members; the other members
// are the variant's fields) or the first element of an array (the rest are the fields, and a
// longer array is refused with "invalid length 3, expected 2 elements in sequence").
Result<Variant> read_variant(const Value& value, const TaggedEnum& tagged);

// Reads one value of the program's own files: the text strictly (support/json_read.h), then the
// reader (`Result<T> reader(const Value&)`) on it.
template <typename Reader>
auto read_from_text(std::string_view text, Reader&& reader)
    -> std::invoke_result_t<Reader, const Value&> {
  auto document = read_text(text);
  if (!document) return std::unexpected(document.error());
  return std::forward<Reader>(reader)(Value(*document));
}

// ---- Template definitions -------------------------------------------------------------------

template <typename T>
Status read_value(const Value& value, std::optional<T>& out) {
  if (value.json().is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto status = read_value(value, inner); !status) return status;
  out = std::move(inner);
  return {};
}

template <typename T>
Status read_value(const Value& value, std::vector<T>& out) {
  if (!value.json().is_array()) return std::unexpected(invalid_type(value.json(), "a sequence"));
  std::vector<T> items;
  items.reserve(value.json().size());
  for (const auto& element : value.json()) {
    T item{};
    if (auto status = read_value(value.inside(element), item); !status) return status;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

namespace detail {
template <typename Map>
Status read_map(const Value& value, Map& out) {
  if (!value.json().is_object()) return std::unexpected(invalid_type(value.json(), "a map"));
  const auto repeated = value.repeated_keys();
  Map entries;
  for (const auto& [key, element] : value.json().items()) {
    typename Map::mapped_type item{};
    // A repeated key keeps its last value, but every value it held must still be readable.
    if (std::find(repeated.begin(), repeated.end(), key) != repeated.end()) {
      for (const auto& earlier : value.replaced_values(key)) {
        typename Map::mapped_type scratch{};
        if (auto status = read_value(earlier, scratch); !status) return status;
      }
    }
    if (auto status = read_value(value.inside(element), item); !status) return status;
    entries.insert_or_assign(key, std::move(item));
  }
  out = std::move(entries);
  return {};
}
}  // namespace detail

template <typename T>
Status read_value(const Value& value, std::map<std::string, T>& out) {
  return detail::read_map(value, out);
}

template <typename T>
Status read_value(const Value& value, std::unordered_map<std::string, T>& out) {
  return detail::read_map(value, out);
}

}  // namespace murlo::json
