#pragma once
// Reading a page command's arguments. Every failure comes back as the text the page sees:
//   "invalid args `{key}` for command `{name}`: {reason}"
// where the reason is "command {name} missing required key {key}", the bytes-payload text, or the
// record reader's description of the mismatch ("invalid type: integer `5`, expected a string",
// "missing field `title`", ...). The body answers that text as the command's error and stops.
//
//   auto text = command_argument<std::string>(command, "text");        // text
//   auto enabled = command_argument<bool>(command, "enabled");         // boolean
//   auto height = command_argument<double>(command, "height");         // any number
//   auto ids = command_argument<std::vector<std::string>>(command, "identifiers");
//   auto request = command_argument(command, "request", read_request);  // a record's reader
//   if (!request) { command.answer(CommandError{request.error().message}); return; }
#include <string_view>
#include <type_traits>
#include <utility>

#include "shell/shell.h"
#include "support/record_reader.h"
#include "support/result.h"

namespace murlo {

// "invalid args `{key}` for command `{name}`: {reason}"
Error argument_error(const Command& command, std::string_view key, std::string_view reason);

// The value under `key`, or the argument error when the call carried bytes or lacks the key.
// Arguments that are not an object have no keys.
Result<const Json*> command_argument_value(const Command& command, std::string_view key);

// The argument read as T: any type the record reader reads (std::string, bool, double,
// std::vector<std::string>, ...).
template <typename T>
requires requires(const json::Value& value, T& out) {
  json::read_value(value, out);
}
Result<T> command_argument(const Command& command, std::string_view key) {
  auto value = command_argument_value(command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  T out{};
  if (auto status = json::read_value(json::Value(**value), out); !status) {
    return std::unexpected(argument_error(command, key, status.error().message));
  }
  return out;
}

// The argument read by a record's own reader: `Result<R> read(const json::Value&)`.
template <typename Reader>
requires std::is_invocable_v<Reader&, const json::Value&>
auto command_argument(const Command& command, std::string_view key, Reader&& read)
    -> std::invoke_result_t<Reader&, const json::Value&> {
  auto value = command_argument_value(command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = read(json::Value(**value));
  if (!record) return std::unexpected(argument_error(command, key, record.error().message));
  return record;
}

}  // namespace murlo
