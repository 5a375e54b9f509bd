/*
 * Looks up one key of a page command's arguments and builds the "invalid args" error text; the
 * header's command_argument templates read the found value and wrap their own read failures with
 * argument_error too.
 */
#include "app/command_args.h"

#include <string>

namespace murlo {

Error argument_error(const Command& command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command.name();
  text += "`: ";
  text += reason;
  return Error{std::move(text)};
}

Result<const Json*> command_argument_value(const Command& command, std::string_view key) {
  // A bytes payload has no keys, so it fails before the arguments are looked at.
  if (command.has_bytes_payload()) {
    return std::unexpected(argument_error(command, key,
                                          "command " + command.name() +
                                              " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
  }
  const Json& args = command.args();
  // Arguments that are not an object fall through to the same missing-key error as an absent key.
  if (args.is_object()) {
    const auto found = args.find(key);
    if (found != args.end()) return &*found;
  }
  return std::unexpected(argument_error(
      command, key, "command " + command.name() + " missing required key " + std::string(key)));
}

}  // namespace murlo
