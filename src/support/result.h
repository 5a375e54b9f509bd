#pragma once
// Failures are values: every fallible operation answers std::expected with an error text.
#include <expected>
#include <string>
#include <utility>

namespace murlo {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace murlo
